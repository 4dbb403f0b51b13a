"""Resource limits: a file-size limit and a tight address space end a run
with its own statuses and an honest output, never with a signal or an abort."""
import errno
import resource
import signal
import subprocess

from harness import BANNER, ToolTest, console, frames, rows, summary, tool, writeError


def limited(kind, size, ignoreFileSize=False):
    """A pre-exec hook that sets resource limit `kind` to `size` bytes."""
    def apply():
        if ignoreFileSize:
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(kind, (size, size))
    return apply


class LimitTests(ToolTest):
    def test_file_size_limit_is_a_write_error(self):
        # The limit falls inside the sixth row: five whole rows stay, the part
        # of the sixth that got through is cut off again.
        self.write("in.yuv", frames(25))
        cases = [("regular input", ["in.yuv", "out.luma"], 25, {})]
        if not tool.windows:
            # a streamed frame's row goes out before its progress line
            cases.append(("streamed input", ["/dev/stdin", "out.luma"], 5,
                          {"stdin": None, "input": frames(25)}))
        for what, args, handled, streams in cases:
            with self.subTest(what):
                # Windows programs have no SIGXFSZ to ignore: under wine the
                # launcher ignores it for them, and the limit shows as the
                # failed write a Windows program would meet.
                hook = limited(resource.RLIMIT_FSIZE, 5 * 1920 + 400, ignoreFileSize=tool.windows)
                self.assertRun(args, 4, console(handled, writeError("out.luma", errno.EFBIG), summary(5)),
                               preexec_fn=hook, **streams)
                self.assertEqual(self.read("out.luma"), rows(5))

    def test_console_past_the_file_size_limit(self):
        self.posixOnly("SIGXFSZ")
        # The log is already longer than the limit, the output stays below it.
        self.write("in.yuv", frames(25))
        self.write("run.log", b"x" * 200000)
        with open(self.path("run.log"), "ab") as log:
            done = subprocess.run(tool.command + ["in.yuv", "out.luma"], cwd=self.dir, stdin=subprocess.DEVNULL,
                                  stdout=log, stderr=subprocess.PIPE, timeout=120,
                                  preexec_fn=limited(resource.RLIMIT_FSIZE, 100000))
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertEqual(self.read("out.luma"), rows(25))

    def test_tight_address_space(self):
        self.posixOnly("address-space limits")
        if tool.sanitized:
            self.skipTest("the sanitizers reserve terabytes of address space")
        # From the least address space in which the program starts up to
        # where the frame buffer fits, every run ends with status 5 or
        # success, never an abort, whatever the names' length.
        name_in, name_out = "i" * 250 + ".yuv", "o" * 250 + ".luma"
        self.write(name_in, frames(2))
        no_memory = console(0, "Not enough memory for a frame buffer\n")
        success = console(2, summary(2))

        def run(size):
            done = subprocess.run(tool.command + [name_in, name_out], cwd=self.dir, stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=60,
                                  preexec_fn=limited(resource.RLIMIT_AS, size))
            return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr

        low, high = 1 << 20, 1 << 30  # the program starts at `high`, not at `low`
        self.assertTrue(run(high)[1].startswith(BANNER))
        while high - low > 4096:
            middle = (low + high) // 2
            if run(middle)[1].startswith(BANNER):
                high = middle
            else:
                low = middle
        size = high
        while True:
            status, text, err = run(size)
            with self.subTest(limit=size):
                self.assertEqual(err, b"")
                self.assertIn((status, text), [(5, no_memory), (0, success)])
            if status == 0 or size > high + (64 << 20):
                break
            size += 16 << 10
        self.assertEqual(status, 0, "the run succeeds once the frame buffer fits")
        self.assertEqual(self.read(name_out), rows(2))
