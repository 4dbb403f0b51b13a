#!/usr/bin/env python3
"""objectServer.py FOLDER PORT DELAY_MS RATE_MB_S

Serves the files of FOLDER over HTTP on 127.0.0.1:PORT as object storage
answers: each request (a ranged GET among them) waits DELAY_MS before its
first byte, then streams at RATE_MB_S, with any number of requests at once.
The folder's index is an HTML page of links, as rclone's http remote reads
it; /.served answers at once with the bytes of files served so far."""
import email.utils
import http.server
import os
import sys
import threading
import time
import urllib.parse

folder, port, delay, rate = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]) / 1000, float(sys.argv[4]) * 1e6
served = [0]
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        self.answer(body=False)

    def do_GET(self):
        self.answer(body=True)

    def answer(self, body):
        name = urllib.parse.unquote(self.path.split("?")[0]).lstrip("/")
        if name == ".served":
            count = str(served[0]).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(count)))
            self.end_headers()
            if body:
                self.wfile.write(count)
            return
        time.sleep(delay)
        if name == "":
            page = "".join('<a href="%s">%s</a>\n' % (urllib.parse.quote(n), n)
                           for n in sorted(os.listdir(folder))).encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            if body:
                self.wfile.write(page)
            return
        path = os.path.join(folder, os.path.basename(name))
        if not os.path.isfile(path):
            self.send_error(404)
            return
        size = os.path.getsize(path)
        start, end = 0, size - 1
        ranged = self.headers.get("Range", "")
        if ranged.startswith("bytes="):
            first, _, last = ranged[6:].split(",")[0].partition("-")
            start = int(first) if first else max(0, size - int(last))
            end = min(int(last), size - 1) if first and last else size - 1
        self.send_response(206 if ranged else 200)
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(max(0, end - start + 1)))
        self.send_header("Last-Modified", email.utils.formatdate(os.path.getmtime(path), usegmt=True))
        if ranged:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size))
        self.end_headers()
        if not body:
            return
        began = time.monotonic()
        sent = 0
        with open(path, "rb") as f:
            f.seek(start)
            while start + sent <= end:
                chunk = f.read(min(65536, end - start - sent + 1))
                if not chunk:
                    break
                try:
                    self.wfile.write(chunk)
                except OSError:
                    break
                sent += len(chunk)
                with lock:
                    served[0] += len(chunk)
                ahead = began + sent / rate - time.monotonic()
                if ahead > 0:
                    time.sleep(ahead)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 256

    def handle_error(self, request, address):
        pass  # a client that closes its connection early is no error here


Server(("127.0.0.1", port), Handler).serve_forever()
