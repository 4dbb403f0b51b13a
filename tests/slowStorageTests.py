"""Slow storage: a FUSE passthrough that answers each read 20 ms after it
comes, taking one background read at a time or the kernel's default. A
stop must not wait for the prefetching of a whole window; storage that
reads each open file one read at a time is read through many at once."""
import os
import signal
import subprocess
import time

from harness import FRAME_WIDTH, IS_ROOT, ToolTest, console, row, rows, summary

READ_DELAY_US = 20000


class SlowStorageTests(ToolTest):
    labels = ("root",)
    builds = ("posix",)

    def setUp(self):
        super().setUp()
        self.rig = os.environ.get("LUMA_LATENCY_FS")
        if not self.rig:
            self.skipTest("no FUSE passthrough built (libfuse3-dev missing)")
        if not IS_ROOT or not os.path.exists("/dev/fuse"):
            self.skipTest("mounting a FUSE filesystem needs root and /dev/fuse")
        self.servers = {}
        os.mkdir(self.path("source"))
        self.sparse("source/in.yuv", 1000)

    def report(self, source):
        """Unmounts the passthrough that serves `source`: what it printed."""
        where = os.path.dirname(source)
        subprocess.run(["umount", where], check=True)
        self.servers[where].wait(10)
        return self.read(where + ".log").decode()

    def mountSlow(self, background, serial=False):
        """A fresh mount, so that nothing of the input is cached; `serial`
        serves each open file's reads one after another."""
        where = self.path("slow-%d" % len(os.listdir(self.dir)))
        os.mkdir(where)
        environment = dict(os.environ, LATENCY_FS_SERIAL="1" if serial else "0")
        with open(where + ".log", "wb") as log:
            server = subprocess.Popen([self.rig, self.path("source"), where, str(READ_DELAY_US), str(background)],
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log,
                                      env=environment)
        self.addCleanup(lambda: (subprocess.run(["umount", "-l", where], stderr=subprocess.DEVNULL),
                                 server.wait(10)))
        self.servers[where] = server
        if not self.waitFor(lambda: os.path.ismount(where) or server.poll() is not None, 10) or not os.path.ismount(where):
            self.skipTest("the FUSE filesystem did not come up")
        return os.path.join(where, "in.yuv")

    def test_stop_is_prompt(self):
        # One background read at a time, and the kernel's default of twelve.
        for background in (1, 0):
            for second in (False, True):
                with self.subTest(background=background, second_stop=second):
                    source = self.mountSlow(background)
                    process = self.start([source, "out.luma"])
                    time.sleep(0.5)
                    process.send_signal(signal.SIGTERM)
                    stopped = time.monotonic()
                    if second:
                        time.sleep(0.2)
                        if process.poll() is None:
                            process.send_signal(signal.SIGTERM)
                            stopped = time.monotonic()
                    out, err = process.communicate(timeout=60)
                    took = time.monotonic() - stopped
                    self.assertLess(took, 0.5 if second else 1.0, "the stop held the run %.1f s" % took)
                    self.assertEqual((process.returncode, err), (-signal.SIGTERM, b""))
                    if second:
                        continue
                    written = self.read("out.luma")
                    count = len(written) // FRAME_WIDTH
                    self.assertEqual(len(written) % FRAME_WIDTH, 0)
                    self.assertLess(count, 1000, "stopped before the end")
                    self.assertEqual(written, b"".join(row(i) for i in range(count)))
                    self.assertEqual(out.decode(), console(count, summary(count)))

    def test_reads_spread_over_open_files(self):
        # Rows hinted through one open file at a time would fill the kernel's
        # twelve background reads with reads that wait for each other.
        source = self.mountSlow(0, serial=True)
        self.assertRun([source, "out.luma"], 0, console(1000, summary(1000)), timeout=120)
        self.assertEqual(self.read("out.luma"), rows(1000))
        most = int(self.report(source).rsplit(":", 1)[1])
        self.assertGreaterEqual(most, 8, "reads in flight on %d open files at most" % most)
