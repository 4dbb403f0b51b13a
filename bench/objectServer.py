#!/usr/bin/env python3
"""objectServer.py FOLDER PORT DELAY_MS RATE_MB_S [OPTIONS]

Serves the files of FOLDER over HTTP on 127.0.0.1:PORT as object storage
answers: each request (a ranged GET among them) waits DELAY_MS before its
first byte, then streams at RATE_MB_S, with any number of requests at once.
A file's ETag is its size and time of change, and If-Match is honoured.
The folder's index is an HTML page of links, as rclone's http remote reads
it; /.served answers at once with the bytes sent so far, headers included,
and the number of requests. PORT 0 takes a free port, which the first line
of standard output names.

Faults, for the tests: --fail-every N answers every Nth request of a file
503 and --reset-every N closes its connection without an answer, each range
once (every request when N is 1);
--ignore-range answers a ranged GET with the whole file; --change-after N
gives files another ETag after N requests; --tls CERT KEY serves HTTPS.

One thread runs every connection, so that hundreds of requests a second
cost the server little time of its own: a server that took a thread and a
few milliseconds of work a request would add its own queue to the delay."""
import argparse
import asyncio
import email.utils
import os
import ssl
import urllib.parse

parser = argparse.ArgumentParser()
parser.add_argument("folder")
parser.add_argument("port", type=int)
parser.add_argument("delay", type=float)
parser.add_argument("rate", type=float)
parser.add_argument("--fail-every", type=int, default=0)
parser.add_argument("--reset-every", type=int, default=0)
parser.add_argument("--ignore-range", action="store_true")
parser.add_argument("--change-after", type=int, default=0)
parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
options = parser.parse_args()
folder, port, delay, rate = options.folder, options.port, options.delay / 1000, options.rate * 1e6
CHUNK = 65536
served = [0]
requests = [0]  # of files
faulted = set()  # the ranges that had their fault


class Reset(Exception):
    """The connection is closed without an answer."""


def head(status, fields):
    reasons = {200: "OK", 206: "Partial Content", 400: "Bad Request", 404: "Not Found", 412: "Precondition Failed",
               416: "Range Not Satisfiable", 503: "Service Unavailable"}
    lines = ["HTTP/1.1 %d %s" % (status, reasons[status])] + ["%s: %s" % field for field in fields]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


async def send_file(writer, path, start, end):
    loop = asyncio.get_running_loop()
    began = loop.time()
    sent = 0
    fd = os.open(path, os.O_RDONLY)
    try:
        while start + sent <= end:
            # read on the loop: a thread to read in would hold the loop up
            # to the interpreter's switch interval (5 ms) at every handover
            chunk = os.pread(fd, min(CHUNK, end - start - sent + 1), start + sent)
            if not chunk:
                break
            writer.write(chunk)
            await writer.drain()
            sent += len(chunk)
            # The loop's timers are good to a millisecond: a shorter wait is
            # left for a later one, which keeps the rate and adds no delay.
            ahead = began + sent / rate - loop.time()
            if ahead > 0.001:
                await asyncio.sleep(ahead)
    finally:
        os.close(fd)


async def answer(method, target, headers, writer):
    name = urllib.parse.unquote(target.split("?")[0]).lstrip("/")
    body = method == "GET"
    if name == ".served":
        count = ("%d %d" % (served[0], requests[0])).encode()
        writer.write(head(200, [("Content-Length", len(count))]) + (count if body else b""))
        return
    await asyncio.sleep(delay)
    if name == "":
        page = "".join('<a href="%s">%s</a>\n' % (urllib.parse.quote(n), n) for n in sorted(os.listdir(folder)))
        page = page.encode()
        writer.write(head(200, [("Content-Type", "text/html"), ("Content-Length", len(page))]) +
                     (page if body else b""))
        return
    path = os.path.join(folder, os.path.basename(name))
    if not os.path.isfile(path):
        writer.write(head(404, [("Content-Length", 0)]))
        return
    requests[0] += 1
    asked = (name, headers.get("range"))
    for every, fault in ((options.reset_every, "reset"), (options.fail_every, "fail")):
        if every and (every == 1 or (requests[0] % every == 0 and asked not in faulted)):
            faulted.add(asked)
            if fault == "reset":
                raise Reset()
            writer.write(head(503, [("Content-Length", 0)]))
            return
    size = os.path.getsize(path)
    version = os.stat(path).st_mtime_ns
    if options.change_after and requests[0] > options.change_after:
        version += 1
    etag = '"%x-%x"' % (size, version)
    if headers.get("if-match", etag) != etag:
        writer.write(head(412, [("Content-Length", 0)]))
        return
    start, end = 0, size - 1
    ranged = "" if options.ignore_range else headers.get("range", "")
    if ranged.startswith("bytes="):
        first, _, last = ranged[6:].split(",")[0].partition("-")
        start = int(first) if first else max(0, size - int(last))
        end = min(int(last), size - 1) if first and last else size - 1
        if start >= size:
            writer.write(head(416, [("Content-Length", 0), ("Content-Range", "bytes */%d" % size)]))
            return
    fields = [("Accept-Ranges", "bytes"), ("Content-Length", max(0, end - start + 1)), ("ETag", etag),
              ("Last-Modified", email.utils.formatdate(os.path.getmtime(path), usegmt=True))]
    if ranged:
        fields.append(("Content-Range", "bytes %d-%d/%d" % (start, end, size)))
    writer.write(head(206 if ranged else 200, fields))
    if body:
        await send_file(writer, path, start, end)


async def connection(reader, writer):
    try:
        while True:  # requests one after another on a kept-alive connection
            request = await reader.readuntil(b"\r\n\r\n")
            lines = request.decode("latin-1").split("\r\n")
            parts = lines[0].split(" ")
            if len(parts) != 3:
                writer.write(head(400, [("Content-Length", 0), ("Connection", "close")]))
                break
            headers = {}
            for line in lines[1:]:
                key, _, value = line.partition(":")
                headers[key.strip().lower()] = value.strip()
            await answer(parts[0], parts[1], headers, writer)
            await writer.drain()
            if headers.get("connection", "").lower() == "close":
                break
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError, Reset):
        pass  # a client that closes its connection early is no error here
    finally:
        writer.close()


class Counting(asyncio.StreamWriter):
    """Counts every byte written, headers and bodies alike."""

    def write(self, data):
        served[0] += len(data)
        super().write(data)


async def counted(reader, writer):
    writer.__class__ = Counting
    await connection(reader, writer)


async def main():
    context = None
    if options.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*options.tls)
    server = await asyncio.start_server(counted, "127.0.0.1", port, backlog=256, ssl=context)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())
