"""The command end to end: arguments, opening, extraction, same-file and lock
refusals, streamed inputs, output devices, the console and large files."""
import errno
import fcntl
import os
import shutil
import subprocess

from harness import (FRAME_SIZE, IS_ROOT, ROWS_PER_BLOCK, USAGE, ToolTest, console, drain, frames, nativePath,
                     readUntil, rows, summary, tool, writeError)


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
        if not tool.windows:
            os.symlink("in.yuv", self.path("link.yuv"))
            os.link(self.path("in.yuv"), self.path("hard.yuv"))
            cases += [("symlink", "link.yuv"), ("hard link", "hard.yuv")]
        # The input's shared lock meets the output's exclusive one first: the
        # cases run again with locks that always succeed, as on a filesystem
        # without locks, where only comparing the open files refuses them.
        lockings = [("with locks", None)]
        if not tool.windows and tool.shim is not None:
            lockings.append(("without locks", self.shim(FAULT_NO_LOCKS=1)))
        for locking, env in lockings:
            for what, name in cases:
                with self.subTest(what, locking=locking):
                    self.assertRun(["in.yuv", name], 2,
                                   console(0, 'Output file "%s" cannot be opened for writing' % name), env=env)
                    self.assertEqual(self.read("in.yuv"), data, "the input keeps its contents")

    def test_likely_video_as_output_is_refused(self):
        # Rows are 1620 times smaller than their video: an existing output that
        # holds a whole frame and is larger than the input is a video given in
        # the wrong place (`luma-extract clip.luma clip.yuv`), never this
        # input's rows.
        cases = [
            # what, input, existing output, refused
            ("names swapped", rows(3), frames(3, tail=5), True),
            ("one frame, larger than an empty input", b"", frames(1), True),
            ("a byte short of a frame", b"", frames(1)[:-1], False),
            ("a frame, not larger than the input", frames(2), frames(1), False),
            ("an earlier output of a larger input", frames(1), rows(2), False),
        ]
        for what, data, before, refused in cases:
            with self.subTest(what):
                self.write("in.yuv", data)
                self.write("out.luma", before)
                count = len(data) // FRAME_SIZE
                if refused:
                    self.assertRun(["in.yuv", "out.luma"], 2,
                                   console(0, 'Output file "out.luma" cannot be opened for writing'))
                    self.assertEqual(self.read("out.luma"), before, "the would-be output is untouched")
                else:
                    self.assertRun(["in.yuv", "out.luma"], 0, console(count, summary(count)))
                    self.assertEqual(self.read("out.luma"), rows(count))
        if not tool.windows:
            # a pipe's length is unknown: nothing is refused for it
            self.write("out.luma", frames(2))
            self.assertRun(["/dev/stdin", "out.luma"], 0, console(1, summary(1)), input=frames(1), stdin=None)
            self.assertEqual(self.read("out.luma"), rows(1))

    def test_refused_output_is_not_flushed(self):
        # A refused output was never written: flushing it to storage would
        # cost a transaction on its filesystem, and on a slow one a wait.
        self.posixOnly("strace")
        if shutil.which("strace") is None:
            self.skipTest("no strace")
        self.write("in.yuv", b"")
        self.write("out.luma", frames(1))
        trace = self.path("trace")
        # LeakSanitizer cannot work under a tracer
        env = {"ASAN_OPTIONS": "detect_leaks=0"} if tool.sanitized else None
        self.assertRun(["in.yuv", "out.luma"], 2, console(0, 'Output file "out.luma" cannot be opened for writing'),
                       prefix=["strace", "-f", "-qq", "-o", trace, "-e", "trace=fsync,fdatasync"], env=env)
        with open(trace) as f:
            self.assertEqual(f.read(), "")
        self.assertEqual(self.read("out.luma"), frames(1))

    def test_console_file_is_not_an_output(self):
        # `luma-extract in.yuv out.luma > out.luma` would mix console text
        # into the rows: the output is refused untouched, and its message
        # lands in the console file, as the user asked.
        self.write("in.yuv", frames(2))
        refusal = 'Output file "%s" cannot be opened for writing'
        if tool.windows:
            # a redirection made by the Windows shell, so the file is open
            # through a Windows handle as it is on Windows itself
            command = tool.command[:-1] + ["cmd", "/c", nativePath(tool.command[-1]), "in.yuv", "out.luma",
                                           ">", "out.luma"]
            done = subprocess.run(command, cwd=self.dir, stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=120)
            self.assertEqual(done.returncode, 2)
            self.assertEqual(self.read("out.luma").decode(), console(0, refusal % "out.luma"))
            return
        for name in ("out.luma", "/dev/stdout"):
            with self.subTest(name):
                with open(self.path("out.luma"), "wb") as log:
                    done = subprocess.run(tool.command + ["in.yuv", name], cwd=self.dir,
                                          stdin=subprocess.DEVNULL, stdout=log, timeout=120)
                self.assertEqual(done.returncode, 2)
                self.assertEqual(self.read("out.luma").decode(), console(0, refusal % name))
        # The same for the pipe or FIFO the console goes to
        # (`luma-extract in.yuv /dev/stdout | consumer`): its reader would
        # get the console text among the rows.
        self.assertRun(["in.yuv", "/dev/stdout"], 2, console(0, refusal % "/dev/stdout"))
        os.mkfifo(self.path("console.fifo"))
        reader = os.open(self.path("console.fifo"), os.O_RDONLY | os.O_NONBLOCK)
        with open(self.path("console.fifo"), "wb") as fifo:
            done = subprocess.run(tool.command + ["in.yuv", "console.fifo"], cwd=self.dir,
                                  stdin=subprocess.DEVNULL, stdout=fifo, timeout=120)
        self.assertEqual((done.returncode, os.read(reader, 1 << 20).decode()),
                         (2, console(0, refusal % "console.fifo")))
        os.close(reader)
        # the null device and a terminal take both the console and the rows
        with open(os.devnull, "wb") as null:
            done = subprocess.run(tool.command + ["in.yuv", "/dev/stdout"], cwd=self.dir,
                                  stdin=subprocess.DEVNULL, stdout=null, timeout=120)
        self.assertEqual(done.returncode, 0)


class LockTests(ToolTest):
    """Two runs at once: while one holds a file, the other may not write it."""

    def setUp(self):
        super().setUp()
        self.posixOnly("FIFOs and advisory locks")

    def heldAt(self, process, text):
        """Reads the first run's console until `text` appears: it then holds its files."""
        readUntil(process.stdout.fileno(), text.encode())

    def test_output_held_as_input_by_another_run(self):
        # The first run reads in.yuv and is held writing a FIFO nobody drains.
        self.write("in.yuv", frames(100))
        os.mkfifo(self.path("out.fifo"))
        first = self.start(["in.yuv", "out.fifo"])
        reader = os.open(self.path("out.fifo"), os.O_RDONLY)
        self.heldAt(first, "frame# 0:\r")
        self.write("other.yuv", frames(1))
        self.assertRun(["other.yuv", "in.yuv"], 2,
                       console(0, 'Output file "in.yuv" cannot be opened for writing'))
        self.assertEqual(self.read("in.yuv"), frames(100))
        drained = drain(reader)
        self.assertEqual(first.wait(60), 0)
        self.assertEqual(drained, rows(100))

    def test_file_held_as_output_by_another_run(self):
        # The first run writes held.luma and waits for more of its FIFO input.
        os.mkfifo(self.path("in.fifo"))
        first = self.start(["in.fifo", "held.luma"])
        writer = os.open(self.path("in.fifo"), os.O_WRONLY)
        os.write(writer, frames(1))
        self.heldAt(first, "frame# 0:\r")
        before = self.read("held.luma")
        self.write("other.yuv", frames(1))
        self.assertRun(["held.luma", "x.luma"], 1, console(0, 'Input file "held.luma" not found\n'))
        self.assertRun(["other.yuv", "held.luma"], 2,
                       console(0, 'Output file "held.luma" cannot be opened for writing'))
        self.assertEqual(self.read("held.luma"), before, "the held output is left as it is")
        os.close(writer)
        self.assertEqual(first.wait(60), 0)
        self.assertEqual(self.read("held.luma"), rows(1))

    def test_devices_and_fifos_are_not_locked(self):
        # Only stored files are locked: everybody shares /dev/null, and two
        # runs joined by a FIFO meet at its two ends.
        self.write("in.yuv", frames(12))
        with open("/dev/null", "rb") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            self.assertRun(["in.yuv", "/dev/null"], 0, console(12, summary(12)))
            self.assertRun(["/dev/null", "out.luma"], 0, console(0, summary(0)))
        os.mkfifo(self.path("rows.fifo"))
        first = self.start(["in.yuv", "rows.fifo"])
        self.assertRun(["rows.fifo", "out.luma"], 0, console(0, summary(0)))
        self.assertEqual(first.communicate(timeout=60)[0].decode(), console(12, summary(12)))
        self.assertEqual(first.returncode, 0)

    def test_readers_share_an_input(self):
        self.write("in.yuv", frames(100))
        os.mkfifo(self.path("out.fifo"))
        first = self.start(["in.yuv", "out.fifo"])
        reader = os.open(self.path("out.fifo"), os.O_RDONLY)
        self.heldAt(first, "frame# 0:\r")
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
        message = writeError("/dev/full") + summary(0)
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
        process = self.start(["in.fifo", "out.fifo"])
        writer = os.open(self.path("in.fifo"), os.O_WRONLY)
        fds = "/proc/%d/fd" % process.pid
        self.assertTrue(self.waitFor(lambda: any(os.path.realpath(os.path.join(fds, fd))
                                                 == os.path.realpath(self.path("out.fifo")) for fd in os.listdir(fds))),
                        "the tool did not open its output")
        os.close(reader)
        try:
            os.write(writer, frames(2))
        except BrokenPipeError:
            pass  # the tool may stop reading once its write failed
        os.close(writer)
        out, err = process.communicate(timeout=60)
        self.assertEqual(err, b"")
        self.assertEqual(out.decode(), console(0, writeError("out.fifo", errno.EPIPE), summary(0)))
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
                done = subprocess.run(tool.command + ["in.yuv", "out.luma"], cwd=self.dir, preexec_fn=before,
                                      timeout=120)
                self.assertEqual(done.returncode, 0)
                self.assertEqual(self.read("out.luma"), rows(25))

    def test_closed_stream_names_no_file(self):
        # The placeholder that keeps a closed descriptor taken is no file:
        # reading it or writing to it would pass for a run that worked.
        self.write("in.yuv", frames(2))
        cases = [("/dev/stdin", "out.luma", 0, 1), ("/dev/fd/0", "out.luma", 0, 1),
                 ("/proc/self/fd/0", "out.luma", 0, 1), ("in.yuv", "/dev/stdout", 1, 2)]
        for name, output, closed, status in cases:
            with self.subTest(name=name, output=output):
                done = subprocess.run(tool.command + [name, output], cwd=self.dir, capture_output=closed != 1,
                                      preexec_fn=lambda: os.close(closed), timeout=120)
                self.assertEqual(done.returncode, status)
                self.assertFalse(os.path.exists(self.path("out.luma")), "no output created")

    def test_console_pipe_closed_by_its_reader(self):
        self.write("in.yuv", frames(25))
        process = subprocess.Popen(tool.command + ["in.yuv", "out.luma"], cwd=self.dir, stdout=subprocess.PIPE)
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
                process = self.start(["in.fifo", "out.luma"], stdout=writing, stderr=subprocess.DEVNULL)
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
            done = subprocess.run(tool.command + ["in.yuv", "out.luma"], cwd=self.dir, stdout=full, timeout=120)
        self.assertEqual(done.returncode, 0)
        self.assertEqual(self.read("out.luma"), rows(25))


class LargeFileTests(ToolTest):
    def test_sparse_input_past_4_gib(self):
        # Only the rows are written; the rest is holes. Frames past 4 GiB and
        # past one block of buffered rows must come out in order.
        count = ROWS_PER_BLOCK + 80
        self.assertGreater(count * FRAME_SIZE, 1 << 32)
        self.sparse("big.yuv", count, tail=77)
        self.assertRun(["big.yuv", "out.luma"], 0, console(count, summary(count)))
        self.assertEqual(self.read("out.luma"), rows(count))
