"""Videos on a web server or object store, mounted with a FUSE client: the
README's rclone recipe, run against `rclone serve http` on loopback. Only
the rows, and a little around them, cross the network."""
import os
import shutil
import socket
import subprocess
import time

from harness import FRAME_SIZE, FRAME_WIDTH, IS_ROOT, ToolTest, console, freePort, row, rows, summary

# The recipe's mount options, as the README gives them.
MOUNT_OPTIONS = ["--read-only", "--vfs-cache-mode", "off", "--vfs-read-chunk-size", "16k", "--buffer-size", "0",
                 "--vfs-read-wait", "0"]


def written(pid):
    """The bytes process `pid` has written, its sockets among them."""
    with open("/proc/%d/io" % pid) as io:
        return next(int(line.split()[1]) for line in io if line.startswith("wchar:"))


class RemoteStorageTests(ToolTest):
    labels = ("root",)
    builds = ("posix",)

    def setUp(self):
        super().setUp()
        if shutil.which("rclone") is None:
            self.skipTest("no rclone")
        if not IS_ROOT or not os.path.exists("/dev/fuse"):
            self.skipTest("a FUSE mount needs root and /dev/fuse")

    def serve(self, folder):
        """`rclone serve http` of `folder` on a free loopback port; the server and its address."""
        port = freePort()
        server = subprocess.Popen(["rclone", "serve", "http", folder, "--addr", "127.0.0.1:%d" % port],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (server.kill(), server.wait()))
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), 1).close()
                return server, "http://127.0.0.1:%d" % port
            except OSError:
                if time.monotonic() > deadline or server.poll() is not None:
                    self.skipTest("rclone serve http did not come up")
                time.sleep(0.05)

    def mount(self, url):
        where = self.path("mounted")
        os.mkdir(where)
        mounting = subprocess.run(["rclone", "mount", ":http:", where, "--http-url", url, "--daemon"] + MOUNT_OPTIONS,
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        if mounting.returncode != 0:
            self.skipTest("rclone cannot mount here: " + mounting.stderr.strip()[-300:])
        self.addCleanup(lambda: subprocess.run(["umount", "-l", where], capture_output=True))
        if not self.waitFor(lambda: os.path.ismount(where), 10):
            self.skipTest("the rclone mount did not come up")
        return where

    def test_rows_through_an_http_mount(self):
        count = 120
        os.mkdir(self.path("served"))
        with open(self.path("served/in.yuv"), "wb") as f:
            for i in range(count):
                f.write(row(i) + bytes([0xA5]) * (FRAME_SIZE - FRAME_WIDTH))
        server, url = self.serve(self.path("served"))
        where = self.mount(url)
        before = written(server.pid)
        self.assertRun([os.path.join(where, "in.yuv"), "out.luma"], 0, console(count, summary(count)), timeout=120)
        self.assertEqual(self.read("out.luma"), rows(count))
        served = (written(server.pid) - before) / count
        self.assertLess(served, 8 * 4096, "%.0f bytes served a frame: more than a few pages" % served)
