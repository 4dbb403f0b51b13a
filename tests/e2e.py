#!/usr/bin/env python3
"""End-to-end tests: run the built tool on generated files and check its exact
console output, exit status and output bytes.

    e2e.py [--shim LIB] [--sanitized] [--windows] -- COMMAND... [-- unittest args]

COMMAND is how the tool is started: the executable, or a launcher followed by
it (the Windows build runs as `wine64 luma-extract.exe`).
"""
import argparse
import select
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

FRAME_WIDTH = 1920
FRAME_SIZE = 1920 * 1080 * 3 // 2
ROWS_PER_BLOCK = FRAME_SIZE // FRAME_WIDTH
BANNER = "Zandrel Video Watermark Extraction Tool (11-12-2014)\n"
USAGE = ("Extracts luma data from a given .yuv file\n"
         "Parameter 1: input filename with .yuv extension\n"
         "Parameter 2: output filename (.luma)\n")

TOOL = []
SHIM = None
ALLOC_SHIM = None
SANITIZED = False
WINDOWS = False
IS_ROOT = hasattr(os, "geteuid") and os.geteuid() == 0


def row(index):
    """The first row of fixture frame `index`: unlike any other frame's and
    unlike the bytes that follow it, so an offset mistake shows."""
    head = b"F%07d" % index
    return head + bytes((index * 7 + j * 13) % 251 + 1 for j in range(FRAME_WIDTH - len(head)))


def frame(index):
    return row(index) + bytes([0xA5]) * (FRAME_SIZE - FRAME_WIDTH)


def frames(count, tail=0):
    return b"".join(frame(i) for i in range(count)) + bytes([0x5A]) * tail


def rows(count, first=0):
    return b"".join(row(i) for i in range(first, first + count))


def console(count, *lines):
    """What a run that handled `count` frames prints: the banner, a progress
    line for every tenth frame, then `lines`."""
    text = BANNER + "".join("frame# %d:\r" % i for i in range(0, count, 10)) + "".join(lines)
    return text.replace("\n", "\r\n") if WINDOWS else text


def summary(written):
    return "frames written: %d\n" % written


def nativePath(path):
    """A path as the tool itself is given it (under wine, a drive letter)."""
    if WINDOWS and os.path.isabs(path):
        return "Z:" + path.replace("/", "\\")
    return path


def readUntil(fd, wanted, seconds=60):
    """Reads fd until `wanted` has come, or fails after `seconds` of waiting."""
    seen = b""
    deadline = time.monotonic() + seconds
    while wanted not in seen:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise AssertionError("%r did not come within %d s; got %r" % (wanted, seconds, seen))
        chunk = os.read(fd, 4096)
        if not chunk:
            raise AssertionError("the tool's console closed before %r; got %r" % (wanted, seen))
        seen += chunk
    return seen


class ToolTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="luma-e2e-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def run_tool(self, *args, env=None, prefix=(), stdin=subprocess.DEVNULL, timeout=300, **kwargs):
        full_env = dict(os.environ)
        full_env.update(env or {})
        done = subprocess.run(list(prefix) + TOOL + list(args), cwd=self.dir, env=full_env,
                              stdin=stdin, capture_output=True, timeout=timeout, **kwargs)
        if not WINDOWS:
            self.assertEqual(done.stderr, b"", "nothing goes to standard error")
        return done.returncode, done.stdout.decode("utf-8", "replace")

    def assertRun(self, args, status, text, **kwargs):
        got_status, got_text = self.run_tool(*args, **kwargs)
        self.assertEqual(got_text, text)
        self.assertEqual(got_status, status)

    def feed(self, name, data):
        """Writes `data` into a new FIFO from a thread while the tool reads it."""
        os.mkfifo(self.path(name))

        def pump():
            with open(self.path(name), "wb") as f:
                try:
                    f.write(data)
                except BrokenPipeError:
                    pass

        thread = threading.Thread(target=pump, daemon=True)
        thread.start()
        self.addCleanup(thread.join, 60)

    def posixOnly(self, why):
        if WINDOWS:
            self.skipTest(why + ": POSIX only")


class ArgumentTests(ToolTest):
    def test_wrong_argument_counts_print_usage(self):
        for args in ([], ["in.yuv"], ["in.yuv", "out.luma", "extra"], ["a", "b", "c", "d"]):
            with self.subTest(args=args):
                self.write("in.yuv", frames(1))
                self.assertRun(args, 1, console(0, USAGE))
                self.assertEqual(sorted(os.listdir(self.dir)), ["in.yuv"], "no file is created")


class OpenFailureTests(ToolTest):
    def test_input_failures(self):
        long_name = "n" * 250 + ".yuv"
        cases = [
            ("missing input", "absent.yuv"),
            ("directory input", "adir"),
            ("long missing name", os.path.join("d" * 200, long_name)),
        ]
        os.mkdir(self.path("adir"))
        for what, name in cases:
            with self.subTest(what):
                self.assertRun([name, "out.luma"], 1, console(0, 'Input file "%s" not found\n' % name))
                self.assertFalse(os.path.exists(self.path("out.luma")), "the output is not touched")

    def test_output_failures(self):
        self.write("in.yuv", frames(2))
        os.mkdir(self.path("outdir"))
        for what, name in [("missing directory", os.path.join("nodir", "out.luma")),
                           ("output is a directory", "outdir")]:
            with self.subTest(what):
                self.assertRun(["in.yuv", name], 2,
                               console(0, 'Output file "%s" cannot be opened for writing' % name))
        self.assertEqual(self.read("in.yuv"), frames(2))

    def test_no_rights(self):
        self.posixOnly("permission bits")
        # root passes permission checks: drop every capability for the run
        prefix = ["setpriv", "--inh-caps=-all", "--bounding-set=-all"] if IS_ROOT else []
        if IS_ROOT and shutil.which("setpriv") is None:
            self.skipTest("root without setpriv cannot be denied access")
        self.write("in.yuv", frames(1))
        self.write("locked.yuv", frames(1))
        os.chmod(self.path("locked.yuv"), 0)
        self.write("readonly.luma", b"keep")
        os.chmod(self.path("readonly.luma"), 0o444)
        os.mkdir(self.path("closed"), 0o555)
        cases = [
            ("unreadable input", ["locked.yuv", "out.luma"], 1, 'Input file "locked.yuv" not found\n'),
            ("read-only output", ["in.yuv", "readonly.luma"], 2,
             'Output file "readonly.luma" cannot be opened for writing'),
            ("unwritable directory", ["in.yuv", "closed/out.luma"], 2,
             'Output file "closed/out.luma" cannot be opened for writing'),
        ]
        for what, args, status, message in cases:
            with self.subTest(what):
                self.assertRun(args, status, console(0, message), prefix=prefix)
        self.assertEqual(self.read("readonly.luma"), b"keep")
        self.assertFalse(os.path.exists(self.path("out.luma")))


class ExtractionTests(ToolTest):
    def test_extraction(self):
        cases = [
            # name, input bytes, frames, output present before
            ("empty", b"", 0, None),
            ("shorter than a frame", frames(0, tail=1000), 0, None),
            ("one frame short of a byte", frames(1)[:-1], 0, None),
            ("one frame", frames(1), 1, None),
            ("25 frames and 1000 bytes", frames(25, tail=1000), 25, None),
            ("longer output is truncated", frames(3), 3, b"\x77" * 100000),
        ]
        for what, data, count, old_output in cases:
            with self.subTest(what):
                self.write("in.yuv", data)
                if old_output is not None:
                    self.write("out.luma", old_output)
                self.assertRun(["in.yuv", "out.luma"], 0, console(count, summary(count)))
                self.assertEqual(self.read("out.luma"), rows(count))
                self.assertEqual(self.read("in.yuv"), data, "the input is unchanged")

    def test_long_names(self):
        # longer than any fixed 256-byte buffer, each part within NAME_MAX
        sub = self.path("d" * 200)
        os.mkdir(sub)
        name_in = os.path.join("d" * 200, "i" * 240 + ".yuv")
        name_out = os.path.join("d" * 200, "o" * 240 + ".luma")
        self.write(name_in, frames(2))
        self.assertRun([name_in, name_out], 0, console(2, summary(2)))
        self.assertEqual(self.read(name_out), rows(2))
        self.assertRun([name_in, os.path.join("d" * 200, "x" * 240, "y")], 2,
                       console(0, 'Output file "%s" cannot be opened for writing'
                               % os.path.join("d" * 200, "x" * 240, "y")))


class SameFileTests(ToolTest):
    def test_output_naming_the_input_is_refused(self):
        data = frames(2, tail=7)
        self.write("in.yuv", data)
        os.mkdir(self.path("sub"))
        cases = [
            ("same name", "in.yuv"),
            ("dot slash", "./in.yuv"),
            ("dot dot", "sub/../in.yuv"),
            ("absolute", nativePath(self.path("in.yuv"))),
        ]
        if not WINDOWS:
            os.symlink("in.yuv", self.path("link.yuv"))
            os.link(self.path("in.yuv"), self.path("hard.yuv"))
            cases += [("symlink", "link.yuv"), ("hard link", "hard.yuv")]
        for what, name in cases:
            with self.subTest(what):
                self.assertRun(["in.yuv", name], 2,
                               console(0, 'Output file "%s" cannot be opened for writing' % name))
                self.assertEqual(self.read("in.yuv"), data, "the input keeps its contents")


class LockTests(ToolTest):
    """Two runs at once: while one holds a file, the other may not write it."""

    def setUp(self):
        super().setUp()
        self.posixOnly("FIFOs and advisory locks")

    def start(self, args):
        process = subprocess.Popen(TOOL + args, cwd=self.dir, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(process.kill)
        return process

    def waitFor(self, process, text):
        """Reads the first run's console until `text` appears: it then holds its files."""
        readUntil(process.stdout.fileno(), text.encode())

    def test_output_held_as_input_by_another_run(self):
        # The first run reads in.yuv and is held writing a FIFO nobody drains.
        self.write("in.yuv", frames(100))
        os.mkfifo(self.path("out.fifo"))
        first = self.start(["in.yuv", "out.fifo"])
        reader = os.open(self.path("out.fifo"), os.O_RDONLY)
        self.waitFor(first, "frame# 0:\r")
        self.write("other.yuv", frames(1))
        self.assertRun(["other.yuv", "in.yuv"], 2,
                       console(0, 'Output file "in.yuv" cannot be opened for writing'))
        self.assertEqual(self.read("in.yuv"), frames(100))
        drained = b""
        while True:
            chunk = os.read(reader, 1 << 20)
            if not chunk:
                break
            drained += chunk
        os.close(reader)
        self.assertEqual(first.wait(60), 0)
        self.assertEqual(drained, rows(100))

    def test_file_held_as_output_by_another_run(self):
        # The first run writes held.luma and waits for more of its FIFO input.
        os.mkfifo(self.path("in.fifo"))
        first = self.start(["in.fifo", "held.luma"])
        writer = os.open(self.path("in.fifo"), os.O_WRONLY)
        os.write(writer, frames(1))
        self.waitFor(first, "frame# 0:\r")
        before = self.read("held.luma")
        self.write("other.yuv", frames(1))
        self.assertRun(["held.luma", "x.luma"], 1, console(0, 'Input file "held.luma" not found\n'))
        self.assertRun(["other.yuv", "held.luma"], 2,
                       console(0, 'Output file "held.luma" cannot be opened for writing'))
        self.assertEqual(self.read("held.luma"), before, "the held output is left as it is")
        os.close(writer)
        self.assertEqual(first.wait(60), 0)
        self.assertEqual(self.read("held.luma"), rows(1))

    def test_readers_share_an_input(self):
        self.write("in.yuv", frames(100))
        os.mkfifo(self.path("out.fifo"))
        first = self.start(["in.yuv", "out.fifo"])
        reader = os.open(self.path("out.fifo"), os.O_RDONLY)
        self.waitFor(first, "frame# 0:\r")
        self.assertRun(["in.yuv", "second.luma"], 0, console(100, summary(100)))
        while os.read(reader, 1 << 20):
            pass
        os.close(reader)
        self.assertEqual(first.wait(60), 0)


class StreamTests(ToolTest):
    """Inputs that cannot seek give what the same bytes give in a regular file."""

    def setUp(self):
        super().setUp()
        self.posixOnly("FIFOs")

    def test_fifo_matches_regular_file(self):
        for what, data, count in [("empty", b"", 0), ("part-frame", frames(0, tail=999), 0),
                                  ("25 frames and 1000 bytes", frames(25, tail=1000), 25)]:
            with self.subTest(what):
                self.write("in.yuv", data)
                regular = self.run_tool("in.yuv", "regular.luma")
                self.feed("in.fifo", data)
                streamed = self.run_tool("in.fifo", "streamed.luma")
                os.unlink(self.path("in.fifo"))
                self.assertEqual(regular, (0, console(count, summary(count))))
                self.assertEqual(streamed, regular)
                self.assertEqual(self.read("streamed.luma"), rows(count))
                self.assertEqual(self.read("regular.luma"), rows(count))

    def test_pipe_on_standard_input(self):
        self.assertRun(["/dev/stdin", "out.luma"], 0, console(12, summary(12)), input=frames(12, tail=5),
                       stdin=None)
        self.assertEqual(self.read("out.luma"), rows(12))


class OutputDeviceTests(ToolTest):
    def setUp(self):
        super().setUp()
        self.posixOnly("/dev/full and /dev/null")

    def test_full_disk_is_a_write_error(self):
        self.write("in.yuv", frames(12))
        # A regular input's rows go out in blocks, so the failure shows at the
        # end; a streamed frame's row goes out before its progress line.
        message = 'Output file "/dev/full" cannot be written\n' + summary(0)
        self.assertRun(["in.yuv", "/dev/full"], 4, console(12, message))
        self.assertRun(["/dev/stdin", "/dev/full"], 4, console(0, message), input=frames(12), stdin=None)

    def test_null_output(self):
        self.write("in.yuv", frames(12))
        self.assertRun(["in.yuv", "/dev/null"], 0, console(12, summary(12)))

    def test_closed_output_pipe_is_a_write_error(self):
        # The output FIFO loses its reader after the tool opened it and before
        # the tool has a row to write: the tool is fed through a FIFO too.
        os.mkfifo(self.path("in.fifo"))
        os.mkfifo(self.path("out.fifo"))
        reader = os.open(self.path("out.fifo"), os.O_RDONLY | os.O_NONBLOCK)
        process = subprocess.Popen(TOOL + ["in.fifo", "out.fifo"], cwd=self.dir, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(process.kill)
        writer = os.open(self.path("in.fifo"), os.O_WRONLY)
        deadline = time.monotonic() + 60
        fds = "/proc/%d/fd" % process.pid
        while not any(os.path.realpath(os.path.join(fds, fd)) == os.path.realpath(self.path("out.fifo"))
                      for fd in os.listdir(fds)):
            self.assertLess(time.monotonic(), deadline, "the tool did not open its output")
            time.sleep(0.01)
        os.close(reader)
        try:
            os.write(writer, frames(2))
        except BrokenPipeError:
            pass  # the tool may stop reading once its write failed
        os.close(writer)
        out, err = process.communicate(timeout=60)
        self.assertEqual(err, b"")
        self.assertEqual(out.decode(), console(0, 'Output file "out.fifo" cannot be written\n', summary(0)))
        self.assertEqual(process.returncode, 4)


class ConsoleTests(ToolTest):
    """The console is not the product: losing it changes neither output nor status."""

    def setUp(self):
        super().setUp()
        self.posixOnly("closing descriptors")

    def test_lost_console(self):
        self.write("in.yuv", frames(25))
        cases = [("closed standard output", lambda: os.close(1)),
                 ("all standard descriptors closed", lambda: [os.close(fd) for fd in (0, 1, 2)])]
        for what, before in cases:
            with self.subTest(what):
                done = subprocess.run(TOOL + ["in.yuv", "out.luma"], cwd=self.dir, preexec_fn=before,
                                      timeout=120)
                self.assertEqual(done.returncode, 0)
                self.assertEqual(self.read("out.luma"), rows(25))

    def test_console_pipe_closed_by_its_reader(self):
        self.write("in.yuv", frames(25))
        process = subprocess.Popen(TOOL + ["in.yuv", "out.luma"], cwd=self.dir, stdout=subprocess.PIPE)
        process.stdout.close()
        self.assertEqual(process.wait(120), 0)
        self.assertEqual(self.read("out.luma"), rows(25))

    def test_progress_shows_live_on_a_terminal(self):
        # The tool is fed a FIFO and held after frame 10: that progress line
        # must already be on the terminal, and the same goes for the first
        # line on a pipe.
        import pty
        for console_kind in ("terminal", "pipe"):
            with self.subTest(console_kind):
                os.mkfifo(self.path("in.fifo"))
                if console_kind == "terminal":
                    reading, writing = pty.openpty()
                    wanted = b"frame# 10:"
                else:
                    reading, writing = os.pipe()
                    wanted = b"frame# 0:"
                process = subprocess.Popen(TOOL + ["in.fifo", "out.luma"], cwd=self.dir,
                                           stdin=subprocess.DEVNULL, stdout=writing, stderr=subprocess.DEVNULL)
                self.addCleanup(process.kill)
                os.close(writing)
                feeder = os.open(self.path("in.fifo"), os.O_WRONLY)
                os.write(feeder, frames(11))
                try:
                    readUntil(reading, wanted, 20)
                finally:
                    os.close(feeder)
                self.assertEqual(process.wait(60), 0)
                os.close(reading)
                os.unlink(self.path("in.fifo"))

    def test_console_on_full_disk(self):
        self.write("in.yuv", frames(25))
        with open("/dev/full", "wb") as full:
            done = subprocess.run(TOOL + ["in.yuv", "out.luma"], cwd=self.dir, stdout=full, timeout=120)
        self.assertEqual(done.returncode, 0)
        self.assertEqual(self.read("out.luma"), rows(25))


class FaultTests(ToolTest):
    """Read faults and files that change under the run, made on cue by a preloaded shim."""

    def setUp(self):
        super().setUp()
        self.posixOnly("a preloaded shim and /proc")

    def shim(self, **faults):
        if SHIM is None:
            self.skipTest("no fault shim given")
        env = {"LD_PRELOAD": SHIM}
        if SANITIZED:
            env["ASAN_OPTIONS"] = "verify_asan_link_order=0"
        env.update({name: str(value) for name, value in faults.items()})
        return env

    def test_unreadable_input(self):
        self.assertRun(["/proc/self/mem", "out.luma"], 3,
                       console(0, 'Input file "/proc/self/mem" cannot be read\n', summary(0)))
        self.assertEqual(self.read("out.luma"), b"")

    def test_read_error_mid_file(self):
        # The frames before the failing read stand, in a regular file and a
        # pipe alike. A regular file's rows are all that is read of it, so a
        # fault in the rest of a frame is never met there.
        data = frames(25, tail=10)
        self.write("in.yuv", data)
        cases = [
            # where reads start to fail, frames kept from a regular file, from a pipe
            ("in the row of frame 12", 12 * FRAME_SIZE + 100, 12, 12),
            ("at the end of frame 11", 12 * FRAME_SIZE - 1, 12, 11),
        ]
        for what, fail_at, from_regular, from_pipe in cases:
            with self.subTest(what, source="regular"):
                env = self.shim(FAULT_FILE=self.path("in.yuv"), FAULT_READ_AT=fail_at)
                self.assertRun(["in.yuv", "out.luma"], 3, console(
                    from_regular, 'Input file "in.yuv" cannot be read\n', summary(from_regular)), env=env)
                self.assertEqual(self.read("out.luma"), rows(from_regular))
            with self.subTest(what, source="pipe"):
                self.feed("in.fifo", data)
                env = self.shim(FAULT_FILE=self.path("in.fifo"), FAULT_READ_AT=fail_at)
                self.assertRun(["in.fifo", "out.luma"], 3, console(
                    from_pipe, 'Input file "in.fifo" cannot be read\n', summary(from_pipe)), env=env)
                os.unlink(self.path("in.fifo"))
                self.assertEqual(self.read("out.luma"), rows(from_pipe))

    def test_allocation_failure(self):
        self.write("in.yuv", frames(2))
        if SANITIZED:
            # the sanitizer's allocator refuses it; its warning goes to a log
            env = {"ASAN_OPTIONS": "allocator_may_return_null=1:max_allocation_size_mb=2:log_path="
                   + self.path("asan")}
        elif ALLOC_SHIM is not None:
            env = {"LD_PRELOAD": ALLOC_SHIM, "FAULT_MALLOC_SIZE": str(FRAME_SIZE)}
        else:
            self.skipTest("no allocation shim given")
        self.assertRun(["in.yuv", "out.luma"], 5, console(0, "Not enough memory for a frame buffer\n"), env=env)

    def test_input_changing_under_the_run(self):
        # The file is rewritten when the run first reads past frame 5. It is
        # followed as a streaming read would follow it: the output is what a
        # FIFO of the rewritten bytes gives.
        cases = [
            ("grows", frames(8), frames(31, tail=100), 31),
            ("grows from a part-frame", frames(8, tail=5000), frames(31, tail=100), 31),
            ("shrinks to a part-frame", frames(30), frames(12, tail=1000), 12),
            ("shrinks past a row", frames(30), frames(12, tail=FRAME_WIDTH + 500), 12),
        ]
        for what, before, after, count in cases:
            with self.subTest(what):
                self.write("in.yuv", before)
                self.write("after.yuv", after)
                env = self.shim(FAULT_FILE=self.path("in.yuv"), FAULT_CHANGE_AT=5 * FRAME_SIZE + 1,
                                FAULT_CHANGE_TO=self.path("after.yuv"))
                self.assertRun(["in.yuv", "out.luma"], 0, console(count, summary(count)), env=env)
                self.feed("after.fifo", after)
                self.assertRun(["after.fifo", "streamed.luma"], 0, console(count, summary(count)))
                os.unlink(self.path("after.fifo"))
                self.assertEqual(self.read("out.luma"), rows(count))
                self.assertEqual(self.read("streamed.luma"), rows(count))

    def test_size_that_shows_nothing(self):
        # A regular file that shows a size of 0 but holds data is followed
        # as a stream, as such files in /proc are.
        self.write("in.yuv", frames(13, tail=3))
        env = self.shim(FAULT_FILE=self.path("in.yuv"), FAULT_HIDE_SIZE=1)
        self.assertRun(["in.yuv", "out.luma"], 0, console(13, summary(13)), env=env)
        self.assertEqual(self.read("out.luma"), rows(13))

    def test_input_shrinking_below_the_frames_read(self):
        # Rows of frames the file no longer holds whole are not written while
        # they are still buffered: a frame counts only when it is complete.
        self.write("in.yuv", frames(30))
        self.write("after.yuv", frames(3, tail=10))
        env = self.shim(FAULT_FILE=self.path("in.yuv"), FAULT_CHANGE_AT=5 * FRAME_SIZE + 1,
                        FAULT_CHANGE_TO=self.path("after.yuv"))
        self.assertRun(["in.yuv", "out.luma"], 0, console(3, summary(3)), env=env)
        self.assertEqual(self.read("out.luma"), rows(3))


class LargeFileTests(ToolTest):
    def test_sparse_input_past_4_gib(self):
        # Only the rows are written; the rest is holes. Frames past 4 GiB and
        # past one block of buffered rows must come out in order.
        count = ROWS_PER_BLOCK + 80
        self.assertGreater(count * FRAME_SIZE, 1 << 32)
        with open(self.path("big.yuv"), "wb") as f:
            for i in range(count):
                f.seek(i * FRAME_SIZE)
                f.write(row(i))
            f.truncate(count * FRAME_SIZE + 77)
        self.assertRun(["big.yuv", "out.luma"], 0, console(count, summary(count)))
        self.assertEqual(self.read("out.luma"), rows(count))


class WindowsTests(ToolTest):
    """What only the Windows build has: share modes, wide file names, the .exe itself."""

    def setUp(self):
        super().setUp()
        if not WINDOWS:
            self.skipTest("Windows build only")

    def hold(self, mode, name):
        """Another Windows program holds `name` open for `mode`, sharing it with readers only."""
        helper = subprocess.Popen(TOOL[:-1] + [os.environ["LUMA_HOLD_OPEN"], mode, name], cwd=self.dir,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(helper.kill)
        self.assertEqual(helper.stdout.readline().strip(), b"held")
        return helper

    def release(self, helper):
        helper.stdin.close()
        self.assertEqual(helper.wait(60), 0)
        helper.stdout.close()

    def test_share_modes(self):
        data = frames(2, tail=3)
        self.write("held.yuv", data)
        self.write("other.yuv", frames(1))
        reader = self.hold("read", "held.yuv")
        self.assertRun(["other.yuv", "held.yuv"], 2,
                       console(0, 'Output file "held.yuv" cannot be opened for writing'))
        self.assertRun(["held.yuv", "out.luma"], 0, console(2, summary(2)))  # readers share
        self.release(reader)
        writer = self.hold("write", "held.yuv")
        self.assertRun(["held.yuv", "out2.luma"], 1, console(0, 'Input file "held.yuv" not found\n'))
        self.assertFalse(os.path.exists(self.path("out2.luma")))
        self.release(writer)
        self.assertEqual(self.read("held.yuv"), data)

    def test_null_device_output(self):
        self.write("in.yuv", frames(12))
        self.assertRun(["in.yuv", "NUL"], 0, console(12, summary(12)))

    def test_non_ascii_names(self):
        name_in, name_out = "vidéo-日本-ß.yuv", "sortie-ñ-€.luma"
        self.write(name_in, frames(3))
        self.assertRun([name_in, name_out], 0, console(3, summary(3)))
        self.assertEqual(self.read(name_out), rows(3))
        self.assertRun(["absent-ü.yuv", name_out], 1, console(0, 'Input file "absent-ü.yuv" not found\n'))

    def test_executable(self):
        exe = TOOL[-1]
        headers = subprocess.run([os.environ["LUMA_OBJDUMP"], "-p", exe], capture_output=True, text=True,
                                 check=True).stdout
        self.assertRegex(headers, r"Magic\s+020b", "PE32+")
        self.assertRegex(headers, r"Subsystem\s+00000003\s+\(Windows CUI\)")
        dlls = set(name.lower() for name in
                   (line.split(":", 1)[1].strip() for line in headers.splitlines() if "DLL Name:" in line))
        self.assertTrue(dlls, headers)
        self.assertTrue(all(d in ("kernel32.dll", "msvcrt.dll", "user32.dll") or d.startswith("api-ms-win-")
                            for d in dlls), "only system DLLs: %s" % sorted(dlls))
        with open(exe, "rb") as f:
            self.assertIn(b'level="asInvoker"', f.read())


def main():
    global TOOL, SHIM, ALLOC_SHIM, SANITIZED, WINDOWS
    parser = argparse.ArgumentParser()
    parser.add_argument("--shim")
    parser.add_argument("--alloc-shim")
    parser.add_argument("--sanitized", action="store_true")
    parser.add_argument("--windows", action="store_true")
    parser.add_argument("rest", nargs=argparse.REMAINDER)
    options = parser.parse_args()
    rest = options.rest[1:] if options.rest[:1] == ["--"] else options.rest
    if "--" in rest:
        TOOL, unittest_args = rest[:rest.index("--")], rest[rest.index("--") + 1:]
    else:
        TOOL, unittest_args = rest, []
    if not TOOL:
        parser.error("give the command that starts the tool")
    SHIM, ALLOC_SHIM = options.shim, options.alloc_shim
    SANITIZED, WINDOWS = options.sanitized, options.windows
    unittest.main(argv=[sys.argv[0]] + unittest_args, verbosity=2)


if __name__ == "__main__":
    main()
