"""Faults end to end: read and write errors, storage that never recovers,
a failing allocation, inputs that change under the run, and the fallbacks
where the system refuses a call."""
import errno
import os
import resource
import time

from harness import FRAME_SIZE, FRAME_WIDTH, ToolTest, console, frames, readError, rows, summary, tool, writeError


class FaultTests(ToolTest):
    """Read faults and files that change under the run, made on cue by a
    preloaded shim (under wine, preloaded into wine itself)."""

    def test_unreadable_input(self):
        self.posixOnly("/proc")
        self.assertRun(["/proc/self/mem", "out.luma"], 3,
                       console(0, readError("/proc/self/mem"), summary(0)))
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
                    from_regular, readError("in.yuv"), summary(from_regular)), env=env)
                self.assertEqual(self.read("out.luma"), rows(from_regular))
            if tool.windows:
                continue  # no FIFOs
            with self.subTest(what, source="pipe"):
                env = self.shim(FAULT_FILE=self.path("in.fifo"), FAULT_READ_AT=fail_at)
                self.feed("in.fifo", data)
                self.assertRun(["in.fifo", "out.luma"], 3, console(
                    from_pipe, readError("in.fifo"), summary(from_pipe)), env=env)
                os.unlink(self.path("in.fifo"))
                self.assertEqual(self.read("out.luma"), rows(from_pipe))

    def test_storage_that_never_recovers(self):
        # Calls of a stored file that always come back "try again" or
        # "interrupted" are retried for a while, not for ever. (Under wine
        # the host's calls are wine's: it retries an interrupted one itself.)
        self.posixOnly("the C library's EAGAIN and EINTR")
        self.write("in.yuv", frames(25))
        for name in ("EAGAIN", "EINTR"):
            number = getattr(errno, name)
            with self.subTest(name, fails="reads"):
                env = self.shim(FAULT_FILE=self.path("in.yuv"), FAULT_READ_AT=12 * FRAME_SIZE + 100,
                                FAULT_STUCK_ERRNO=number)
                started = time.monotonic()
                before = resource.getrusage(resource.RUSAGE_CHILDREN)
                self.assertRun(["in.yuv", "out.luma"], 3, console(
                    12, readError("in.yuv", number), summary(12)), env=env, timeout=30)
                took = time.monotonic() - started
                after = resource.getrusage(resource.RUSAGE_CHILDREN)
                # tried again for two seconds, then given up: not at once, nor for ever,
                # and with pauses between the tries, not in a loop that takes a core
                self.assertGreaterEqual(took, 2.0, "given up after %.1f s" % took)
                self.assertLess(took, 10.0, "given up only after %.1f s" % took)
                cpu = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
                self.assertLess(cpu, 1.0, "%.1f s of processor time for the retries" % cpu)
                self.assertEqual(self.read("out.luma"), rows(12))
            with self.subTest(name, fails="writes"):
                self.write("out.luma", b"")
                env = self.shim(FAULT_STUCK_WRITE=self.path("out.luma"), FAULT_STUCK_ERRNO=number)
                self.assertRun(["in.yuv", "out.luma"], 4, console(
                    25, writeError("out.luma", number), summary(0)), env=env, timeout=30)
                self.assertEqual(self.read("out.luma"), b"")

    def test_write_that_takes_nothing(self):
        # A write that moves no byte and reports no error is a full disk.
        # (wine writes again and again when the host's write takes nothing)
        self.posixOnly("a host write that takes nothing")
        self.write("in.yuv", frames(12))
        self.write("out.luma", b"")
        env = self.shim(FAULT_WRITE_ZERO=self.path("out.luma"))
        self.assertRun(["in.yuv", "out.luma"], 4, console(12, writeError("out.luma", errno.ENOSPC), summary(0)),
                       env=env, timeout=60)
        self.assertEqual(self.read("out.luma"), b"")

    def test_output_that_cannot_be_cut(self):
        # The output is cut to nothing before the run: where that fails, the
        # run does not start (status 2), an output it made is removed again,
        # and one that was there keeps its bytes. A POSIX run asks for no cut
        # of the empty file it made, so only Windows meets the first case.
        self.write("in.yuv", frames(3))
        cases = [("there before", b"old rows"), ("made by the run", None)]
        for what, before in cases if tool.windows else cases[:1]:
            with self.subTest(what):
                if before is not None:
                    self.write("out.luma", before)
                elif os.path.exists(self.path("out.luma")):
                    os.remove(self.path("out.luma"))
                env = self.shim(FAULT_CUT_FILE=self.path("out.luma"))
                if tool.windows:
                    env.update(self.ownWineServer())  # wineserver makes the cut
                self.assertRun(["in.yuv", "out.luma"], 2,
                               console(0, 'Output file "out.luma" cannot be opened for writing'), env=env)
                if before is None:
                    self.assertFalse(os.path.exists(self.path("out.luma")), "the output made is removed")
                else:
                    self.assertEqual(self.read("out.luma"), before)

    def test_read_and_write_failures_in_one_run(self):
        # The failed output is what the status reports: status 3 would promise
        # that the frames before the read error are in the output.
        self.write("in.yuv", frames(25))
        env = self.shim(FAULT_FILE=self.path("in.yuv"), FAULT_READ_AT=12 * FRAME_SIZE + 100)
        self.assertRun(["in.yuv", "/dev/full"], 4, console(12, readError("in.yuv"),
                                                           writeError("/dev/full"),
                                                           summary(0)), env=env)

    def test_output_lost_at_the_end(self):
        # Write-back that fails when the rows are flushed to storage, or a
        # close that reports it (as network filesystems do), loses the output.
        self.write("in.yuv", frames(25))
        # wine reports no error of the close itself
        for fault in ("FAULT_SYNC_FILE",) if tool.windows else ("FAULT_SYNC_FILE", "FAULT_CLOSE_FILE"):
            with self.subTest(fault):
                self.write("out.luma", b"")
                env = self.shim(**{fault: self.path("out.luma")})
                self.assertRun(["in.yuv", "out.luma"], 4, console(
                    25, writeError("out.luma", errno.EIO), summary(25)), env=env)
                self.assertEqual(self.read("in.yuv"), frames(25))

    def test_allocation_failure(self):
        self.write("in.yuv", frames(2))
        if tool.sanitized:
            # the sanitizer's allocator refuses it; its warning goes to a log
            env = {"ASAN_OPTIONS": "allocator_may_return_null=1:max_allocation_size_mb=2:log_path="
                   + self.path("asan")}
        elif tool.allocShim is not None:
            env = {"LD_PRELOAD": tool.allocShim, "FAULT_MALLOC_SIZE": str(FRAME_SIZE)}
        else:
            self.skipTest(tool.noShim)
        self.write("out.luma", rows(7))
        self.assertRun(["in.yuv", "out.luma"], 5, console(0, "Not enough memory for a frame buffer\n"), env=env)
        self.assertEqual(self.read("out.luma"), rows(7), "an output whose run could not start keeps its rows")
        self.assertRun(["in.yuv", "new.luma"], 5, console(0, "Not enough memory for a frame buffer\n"), env=env)
        self.assertFalse(os.path.exists(self.path("new.luma")), "nor is one made")
        if not tool.windows:
            # through a link to a file yet to be made: neither is it made
            os.mkdir(self.path("results"))
            os.symlink("results/new.luma", self.path("link.luma"))
            self.assertRun(["in.yuv", "link.luma"], 5, console(0, "Not enough memory for a frame buffer\n"), env=env)
            self.assertEqual(os.listdir(self.path("results")), [], "no file made through the link")
            # and with memory, the link's file is made and filled
            self.assertRun(["in.yuv", "link.luma"], 0, console(2, summary(2)))
            self.assertEqual(self.read("results/new.luma"), rows(2))

    def test_input_changing_under_the_run(self):
        # The file is rewritten when the run first reads past the start of a
        # given frame. It is followed as a streaming read would follow it: the
        # output is what a FIFO of the rewritten bytes gives.
        cases = [
            # what, before, after, frames kept, the frame whose read rewrites it
            ("grows", frames(8), frames(31, tail=100), 31, 5),
            ("grows from a part-frame", frames(8, tail=5000), frames(31, tail=100), 31, 5),
            ("shrinks to a part-frame", frames(30), frames(12, tail=1000), 12, 5),
            ("shrinks past a row", frames(30), frames(12, tail=FRAME_WIDTH + 500), 12, 5),
            # the last row is still whole, so the shrink shows only at the
            # size check after it, while that row is still buffered
            ("shrinks before the size check", frames(30), frames(29, tail=FRAME_WIDTH + 500), 29, 29),
        ]
        for what, before, after, count, change_at in cases:
            with self.subTest(what):
                self.write("in.yuv", before)
                self.write("after.yuv", after)
                env = self.shim(FAULT_FILE=self.path("in.yuv"), FAULT_CHANGE_AT=change_at * FRAME_SIZE + 1,
                                FAULT_CHANGE_TO=self.path("after.yuv"))
                self.assertRun(["in.yuv", "out.luma"], 0, console(count, summary(count)), env=env)
                self.assertEqual(self.read("out.luma"), rows(count))
                if not tool.windows:
                    self.feed("after.fifo", after)
                    self.assertRun(["after.fifo", "streamed.luma"], 0, console(count, summary(count)))
                    os.unlink(self.path("after.fifo"))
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


class FallbackTests(ToolTest):
    """Calls that the system refuses (a sandbox, FUSE or NFS, an old kernel)
    and reads and writes that come back short or interrupted change no row,
    message or status."""

    FAULTS = [
        ("preadv2 forbidden", {"FAULT_PREADV2_ERRNO": errno.EPERM}),
        ("preadv2 missing", {"FAULT_PREADV2_ERRNO": errno.ENOSYS}),
        ("preadv2 unsupported", {"FAULT_PREADV2_ERRNO": errno.EOPNOTSUPP}),
        ("preadv2 refused", {"FAULT_PREADV2_ERRNO": errno.EINVAL}),
        ("splice forbidden", {"FAULT_SPLICE_ERRNO": errno.EPERM}),
        ("splice refused", {"FAULT_SPLICE_ERRNO": errno.EINVAL}),
        ("short and interrupted transfers", {"FAULT_INTERRUPT": 1}),
        ("short transfers and try again", {"FAULT_INTERRUPT": 1, "FAULT_INTERRUPT_ERRNO": errno.EAGAIN}),
    ]

    def setUp(self):
        super().setUp()
        self.posixOnly("system-call faults in the tool itself")  # under wine they would hit wine's own calls

    def test_extraction_under_each_fault(self):
        data = frames(25, tail=1000)
        self.write("in.yuv", data)
        for what, faults in self.FAULTS:
            for source in ("regular", "pipe"):
                with self.subTest(what, source=source):
                    env = self.shim(**faults)
                    name = "in.yuv"
                    if source == "pipe":
                        name = "in.fifo"
                        self.feed(name, data)
                    self.assertRun([name, "out.luma"], 0, console(25, summary(25)), env=env)
                    self.assertEqual(self.read("out.luma"), rows(25))
                    if source == "pipe":
                        os.unlink(self.path(name))

    def test_errors_under_each_fault(self):
        # a read error mid-file, and a full disk, read the same under each fault
        data = frames(25, tail=10)
        self.write("in.yuv", data)
        fail_at = 12 * FRAME_SIZE + 100
        for what, faults in self.FAULTS:
            with self.subTest(what, error="read"):
                env = self.shim(FAULT_FILE=self.path("in.yuv"), FAULT_READ_AT=fail_at, **faults)
                self.assertRun(["in.yuv", "out.luma"], 3, console(
                    12, readError("in.yuv"), summary(12)), env=env)
                self.assertEqual(self.read("out.luma"), rows(12))
            with self.subTest(what, error="full disk"):
                self.assertRun(["in.yuv", "/dev/full"], 4, console(
                    25, writeError("/dev/full"), summary(0)), env=self.shim(**faults))
