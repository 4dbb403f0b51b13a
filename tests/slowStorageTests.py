"""Slow storage: a FUSE passthrough that answers each read 20 ms after it
comes, taking one background read at a time or the kernel's default. A
stop must not wait for the prefetching of a whole window, nor for opens
that each take a round trip; storage known to read each open file one read
at a time is read through many at once, opened before any row is read, and
other storage through one."""
import os
import signal
import subprocess
import time

from harness import (CONTROL_C_EXIT, FRAME_SIZE, FRAME_WIDTH, IS_ROOT, ToolTest, console, drain, nativePath,
                     readUntil, row, rows, summary, tool)

READ_DELAY_US = 20000
READ_DELAY = READ_DELAY_US / 1e6  # seconds; the bounds below are multiples of it


class SlowStorageTests(ToolTest):
    labels = ("root",)
    builds = ("posix", "windows")  # the stop on both; the ways of reading, POSIX's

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

    def mountSlow(self, background, serial=False, typed=None, delay=READ_DELAY_US, openDelay=0):
        """A fresh mount, so that nothing of the input is cached; `serial`
        serves each open file's reads one after another, and the mount then
        shows rclone's type, as the client that does so (unless `typed` says
        otherwise); each open takes `openDelay` microseconds."""
        where = self.path("slow-%d" % len(os.listdir(self.dir)))
        os.mkdir(where)
        environment = dict(os.environ, LATENCY_FS_SERIAL="1" if serial else "0", LATENCY_FS_OPEN_US=str(openDelay))
        typed = serial if typed is None else typed
        options = ["-o", "subtype=rclone"] if typed else []
        with open(where + ".log", "wb") as log:
            server = subprocess.Popen([self.rig, self.path("source"), where, str(delay), str(background)] + options,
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
        # Under wine the stop is Ctrl-C, which a SIGINT becomes there.
        stop = signal.SIGINT if tool.windows else signal.SIGTERM
        for background in (1, 0):
            for second in (False, True):
                with self.subTest(background=background, second_stop=second):
                    source = self.mountSlow(background)
                    process = self.start([nativePath(source), "out.luma"])
                    time.sleep(0.5)
                    process.send_signal(stop)
                    stopped = time.monotonic()
                    if second:
                        time.sleep(0.2)
                        if process.poll() is None:
                            process.send_signal(stop)
                            stopped = time.monotonic()
                    out, err = process.communicate(timeout=60)
                    took = time.monotonic() - stopped
                    # a call's 16 rows and the rest of the row being read, with room to spare
                    bound = (25 if second else 50) * READ_DELAY
                    self.assertLess(took, bound, "the stop held the run %.1f s" % took)
                    self.assertEqual(process.returncode, CONTROL_C_EXIT if tool.windows else -stop)
                    if not tool.windows:
                        self.assertEqual(err, b"")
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
        self.posixOnly("the POSIX layer's reads over open files")
        source = self.mountSlow(0, serial=True)
        self.assertRun([source, "out.luma"], 0, console(1000, summary(1000)), timeout=120)
        self.assertEqual(self.read("out.luma"), rows(1000))
        most = int(self.report(source).rsplit(":", 1)[1])
        self.assertGreaterEqual(most, 8, "reads in flight on %d open files at most" % most)

    def test_one_open_file_where_more_cannot_help(self):
        # A FUSE client not known to serve each open file's reads in turn
        # answers many reads of one at once: opening more only costs it.
        self.posixOnly("the POSIX layer's reads over open files")
        source = self.mountSlow(0, serial=True, typed=False, delay=1000)  # one read at a time: keep it short
        self.assertRun([source, "out.luma"], 0, console(1000, summary(1000)), timeout=300)
        self.assertEqual(self.read("out.luma"), rows(1000))
        self.assertEqual(self.report(source), "most files read at once: 1\n")

    def test_stop_while_opening(self):
        # Opens that each take a server's round trip: a stop that comes
        # while the input's files are being opened is not held for them all.
        self.posixOnly("the POSIX layer's extra open files")
        source = self.mountSlow(0, serial=True, openDelay=200000)
        process = self.start([source, "out.luma"])
        time.sleep(0.5)  # the first open and one or two more
        process.send_signal(signal.SIGTERM)
        stopped = time.monotonic()
        out, err = process.communicate(timeout=60)
        took = time.monotonic() - stopped
        # the open under way, a few rows and the summary: well under the 2.2 s of all eleven
        self.assertLess(took, 5 * 0.2, "the stop held the run %.1f s" % took)
        self.assertEqual((process.returncode, err), (-signal.SIGTERM, b""))
        written = self.read("out.luma")
        count = len(written) // FRAME_WIDTH
        self.assertEqual(written, rows(count))
        self.assertEqual(out.decode(), console(count, summary(count)))

    def test_input_replaced_on_the_server(self):
        # The server's file is replaced by another in the middle of a run.
        # Rows keep coming from the file the run opened, never from both:
        # the first 1700 are cached, so that prefetching starts only after
        # the replacement, and the run is held at its first block of rows
        # (1620) by an output FIFO until the file has been replaced.
        self.posixOnly("POSIX's FUSE case")
        count = 2000
        self.sparse("source/in.yuv", count)
        source = self.mountSlow(0, serial=True, delay=1000)
        warm = os.open(source, os.O_RDONLY)
        os.posix_fadvise(warm, 0, 0, os.POSIX_FADV_RANDOM)
        for i in range(1700):
            os.pread(warm, FRAME_WIDTH, i * FRAME_SIZE)
        os.close(warm)
        os.mkfifo(self.path("out.fifo"))
        reader = os.open(self.path("out.fifo"), os.O_RDONLY | os.O_NONBLOCK)
        process = self.start([source, "out.fifo"])
        seen = readUntil(process.stdout.fileno(), b"frame# 0:\r")
        time.sleep(0.5)  # held at the FIFO with its first block of rows
        with open(self.path("other.yuv"), "wb") as f:
            for i in range(count):
                f.seek(i * FRAME_SIZE)
                f.write(row(i + 5000))
            f.truncate(count * FRAME_SIZE)
        os.replace(self.path("other.yuv"), self.path("source/in.yuv"))
        os.set_blocking(reader, True)
        drained = drain(reader)
        out, err = process.communicate(timeout=120)
        self.assertEqual((process.returncode, err), (0, b""))
        self.assertEqual(drained, rows(count), "rows of the file the run opened, only")
        self.assertEqual((seen + out).decode(), console(count, summary(count)))
