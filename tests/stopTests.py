"""Runs stopped by a signal (a batch system's time limit, Ctrl-C, a closed
terminal): they end after the frame being handled with whole rows, an
honest summary and the exit status of the signal, also while they wait on
a pipe, a FIFO or a console that stopped reading."""
import os
import random
import select
import shutil
import signal
import subprocess
import threading
import time

from harness import BANNER, CONTROL_C_EXIT, FRAME_WIDTH, IS_ROOT, ToolTest, console, drain, frame, frames, readUntil, row, rows, summary, tool

STOPS = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP]


class StopTests(ToolTest):
    def assertStopped(self, process, stop, output, seen=b"", within=10):
        """The run ended by `stop`, its output holds the whole rows its
        summary counts, and its console (after the `seen` part) shows each
        frame it handled."""
        out, err = process.communicate(timeout=within)
        out = seen + out
        self.assertEqual(err, b"")
        self.assertEqual(process.returncode, -stop, out)
        written = self.read(output)
        self.assertEqual(len(written) % FRAME_WIDTH, 0, "whole rows only")
        count = len(written) // FRAME_WIDTH
        self.assertEqual(out.decode(), console(count, summary(count)))
        return count, written

    def test_stop_at_random_moments(self):
        self.posixOnly("signals")
        # Streamed frames arrive a few at a time and stored ones are read as
        # fast as the page cache gives them; the signal comes at any moment.
        self.sparse("in.yuv", 20000, every=400)
        expected = {i: row(i) for i in range(0, 20000, 400)}
        rng = random.Random(1)
        for run in range(18):
            stop = STOPS[run % 3]
            streamed = run % 2 == 0
            with self.subTest(run=run, stop=stop.name, streamed=streamed):
                name = "in.yuv"
                if streamed:
                    name = "in.fifo"
                    os.mkfifo(self.path(name))
                process = self.start([name, "out.luma"])
                if streamed:
                    feeder = threading.Thread(target=self.trickle, args=(name, 200), daemon=True)
                    feeder.start()
                seen = readUntil(process.stdout.fileno(), BANNER.encode())
                time.sleep(rng.uniform(0, 0.3 if streamed else 0.02))
                process.send_signal(stop)
                count, written = self.assertStopped(process, stop, "out.luma", seen)
                if streamed:
                    feeder.join(60)
                    os.unlink(self.path(name))
                    self.assertEqual(written, rows(count))
                else:
                    for i, wanted in expected.items():
                        if i < count:
                            self.assertEqual(written[i * FRAME_WIDTH:(i + 1) * FRAME_WIDTH], wanted)

    def trickle(self, name, count):
        """Writes `count` frames into FIFO `name` a few at a time, until its reader goes."""
        try:
            with open(self.path(name), "wb") as f:
                for i in range(count):
                    f.write(frame(i))
                    f.flush()
                    time.sleep(0.002)
        except BrokenPipeError:
            pass

    def test_stalled_pipes(self):
        self.posixOnly("signals")
        # A stop ends a wait on an input nobody writes, an output nobody
        # reads and a console nobody reads, as the end of the input would.
        os.mkfifo(self.path("in.fifo"))
        process = self.start(["in.fifo", "out.luma"])
        writer = os.open(self.path("in.fifo"), os.O_WRONLY)
        os.write(writer, frames(2, tail=1000))
        seen = readUntil(process.stdout.fileno(), b"frame# 0:\r")
        time.sleep(0.2)
        process.send_signal(signal.SIGTERM)
        self.assertEqual(self.assertStopped(process, signal.SIGTERM, "out.luma", seen)[1], rows(2))
        os.close(writer)

        self.write("rows.yuv", frames(100))
        os.mkfifo(self.path("out.fifo"))
        process = self.start(["rows.yuv", "out.fifo"])
        reader = os.open(self.path("out.fifo"), os.O_RDONLY)
        seen = readUntil(process.stdout.fileno(), b"frame# 0:\r")
        time.sleep(0.5)  # held writing the rows, which the FIFO cannot take
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=10)
        out = seen + out
        self.assertEqual((process.returncode, err), (-signal.SIGINT, b""))
        drained = drain(reader)
        count = len(drained) // FRAME_WIDTH
        self.assertLess(count, 100)
        self.assertEqual(drained, rows(count), "whole rows, also in a pipe")
        self.assertEqual(out.decode(), console(100, summary(count)))

        # enough progress lines to fill the console's pipe
        self.sparse("long.yuv", 80000, every=1600)
        reading, writing = os.pipe()
        process = self.start(["long.yuv", "long.luma"], stdout=writing)
        os.close(writing)
        import fcntl
        import termios
        capacity = fcntl.fcntl(reading, fcntl.F_GETPIPE_SZ)

        def consoleFull():
            # The run waits on its console, which holds most of what a pipe
            # can (part pages keep it from holding all); nothing else it
            # uses can make it wait.
            queued = bytearray(4)
            fcntl.ioctl(reading, termios.FIONREAD, queued)
            with open("/proc/%d/wchan" % process.pid) as waiting:
                inWait = any(word in waiting.read() for word in ("poll", "select", "pipe_write"))
            return inWait and int.from_bytes(queued, "little") > capacity // 2

        self.assertTrue(self.waitFor(consoleFull), "the run never waited on its full console")
        process.send_signal(signal.SIGHUP)
        process.communicate(timeout=10)
        os.close(reading)
        self.assertEqual(process.returncode, -signal.SIGHUP)
        self.assertEqual(os.path.getsize(self.path("long.luma")) % FRAME_WIDTH, 0)

    def test_stop_as_process_one(self):
        # In a container the run is process 1 of its PID namespace, where a
        # signal's default action does nothing to it: a stopped run must
        # still end with the status of a stop, never 0.
        self.sparse("long.yuv", 200000, every=4000)
        launcher, run = self.startAsProcessOne(["long.yuv", "long.luma"])
        seen = readUntil(launcher.stdout.fileno(), b"frame# 100:\r")
        os.kill(run, signal.SIGTERM)
        out, err = launcher.communicate(timeout=30)
        self.assertEqual(launcher.returncode, 128 + signal.SIGTERM, "the run's own status, passed on by unshare")
        written = os.path.getsize(self.path("long.luma"))
        self.assertEqual(written % FRAME_WIDTH, 0)
        self.assertEqual((seen + out).decode(), console(written // FRAME_WIDTH, summary(written // FRAME_WIDTH)))

    def test_second_stop_as_process_one(self):
        # A second stop ends process 1 at once too, in the middle of a slow
        # flush, with the status of a stop.
        self.write("in.yuv", frames(3))
        mark = self.path("flushing")
        launcher, run = self.startAsProcessOne(["in.yuv", "out.luma"], env=self.shim(FAULT_SLOW_SYNC=mark))
        self.assertTrue(self.waitFor(lambda: os.path.exists(mark)), "the run never flushed its output")
        os.kill(run, signal.SIGTERM)
        time.sleep(0.3)
        os.kill(run, signal.SIGTERM)
        start = time.monotonic()
        launcher.communicate(timeout=10)
        self.assertLess(time.monotonic() - start, 1.0, "a second stop ends the run at once")
        self.assertEqual(launcher.returncode, 128 + signal.SIGTERM)

    def startAsProcessOne(self, args, env=None):
        """The tool as process 1 of a PID namespace of its own, as in a
        container: the launcher, and the run's number outside."""
        self.posixOnly("PID namespaces")
        if not IS_ROOT or shutil.which("unshare") is None:
            self.skipTest("a PID namespace needs root and unshare")
        probe = subprocess.run(["unshare", "--fork", "--pid", "true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("no PID namespace here: " + probe.stderr.decode().strip())
        launcher = subprocess.Popen(["unshare", "--fork", "--pid", "--kill-child"] + tool.command + list(args),
                                    cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, env=dict(os.environ, **(env or {})))
        self.addCleanup(launcher.kill)
        children = "/proc/%d/task/%d/children" % (launcher.pid, launcher.pid)
        self.assertTrue(self.waitFor(lambda: open(children).read().split() != []), "unshare started nothing")
        with open(children) as started:
            return launcher, int(started.read().split()[0])

    def test_waits_past_1024_descriptors(self):
        # A parent that holds many descriptors: the run's own files get
        # numbers past 1024, where a wait must still wait (not spin) and a
        # stop still end it.
        self.posixOnly("descriptor numbers")
        import resource
        if resource.getrlimit(resource.RLIMIT_NOFILE)[1] < 2048:
            self.skipTest("the hard limit on open files is below 2048")

        def manyDescriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (2048, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
            null = os.open("/dev/null", os.O_RDONLY)
            os.set_inheritable(null, True)
            for number in range(3, 1100):
                if number != null:
                    os.dup2(null, number)

        def cpuSeconds(process):
            with open("/proc/%d/stat" % process.pid) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

        for side in ("input", "output"):
            with self.subTest(side):
                if side == "input":
                    os.mkfifo(self.path("in.fifo"))
                    process = self.start(["in.fifo", "out.luma"], preexec_fn=manyDescriptors, close_fds=False)
                    far = os.open(self.path("in.fifo"), os.O_WRONLY)
                    os.write(far, frames(2))
                else:
                    self.sparse("rows.yuv", 2000)
                    os.mkfifo(self.path("out.fifo"))
                    process = self.start(["rows.yuv", "out.fifo"], preexec_fn=manyDescriptors, close_fds=False)
                    far = os.open(self.path("out.fifo"), os.O_RDONLY)
                seen = readUntil(process.stdout.fileno(), b"frame# 0:\r")
                time.sleep(0.3)  # waiting now on the FIFO nobody moves
                before = cpuSeconds(process)
                time.sleep(1)
                self.assertLess(cpuSeconds(process) - before, 0.5, "the wait spins")
                process.send_signal(signal.SIGTERM)
                out, _ = process.communicate(timeout=10)
                self.assertEqual(process.returncode, -signal.SIGTERM)
                if side == "input":
                    self.assertEqual(self.read("out.luma"), rows(2))
                    self.assertEqual((seen + out).decode(), console(2, summary(2)))
                    os.close(far)
                else:
                    drained = drain(far)
                    count = len(drained) // FRAME_WIDTH
                    self.assertEqual(drained, rows(count), "whole rows")
                    self.assertTrue((seen + out).decode().endswith(summary(count)))

    def test_fifo_reader_that_stalls(self):
        # The reader of a FIFO output takes part of what the run wrote, or
        # lowers the FIFO's size after the run opened it, then stops reading:
        # the rows in the FIFO at a stop are whole, whatever room was left.
        self.posixOnly("pipe sizes")
        import fcntl
        cases = [  # what, the size the reader sets, the bytes it takes first, the stop
            ("shrunk to 4 KiB", 4096, 0, signal.SIGTERM),
            ("shrunk to 16 KiB", 16384, 0, signal.SIGINT),
            ("4,000 bytes at a time taken", None, 4000, signal.SIGINT),
        ]
        for what, size, taken, stop in cases:
            with self.subTest(what):
                # read from storage, so that the first block of rows comes late
                self.evict(self.sparse("in.yuv", 3000, sync=True))
                if os.path.exists(self.path("out.fifo")):
                    os.unlink(self.path("out.fifo"))
                os.mkfifo(self.path("out.fifo"))
                reader = os.open(self.path("out.fifo"), os.O_RDONLY | os.O_NONBLOCK)
                process = self.start(["in.yuv", "out.fifo"])
                if size is not None:
                    # as soon as the run holds the FIFO, well before its first block is read
                    fds = "/proc/%d/fd" % process.pid
                    fifo = os.path.realpath(self.path("out.fifo"))
                    deadline = time.monotonic() + 60
                    while not any(os.path.realpath(os.path.join(fds, fd)) == fifo for fd in os.listdir(fds)):
                        self.assertLess(time.monotonic(), deadline, "the run never opened its output")
                        time.sleep(0.0005)
                    fcntl.fcntl(reader, fcntl.F_SETPIPE_SZ, size)
                seen = readUntil(process.stdout.fileno(), b"frame# 0:\r")
                time.sleep(1)  # the first block is read and held at the full FIFO
                drained = b""
                for _ in range(50 if taken else 0):  # pieces now and then, leaving part pages behind
                    try:
                        drained += os.read(reader, taken)
                    except BlockingIOError:
                        pass
                    time.sleep(0.01)
                time.sleep(0.3)
                process.send_signal(stop)
                out, _ = process.communicate(timeout=10)
                self.assertEqual(process.returncode, -stop)
                os.set_blocking(reader, True)  # the run has closed its end: read to the end
                drained += drain(reader)
                count = len(drained) // FRAME_WIDTH
                self.assertEqual(len(drained) % FRAME_WIDTH, 0, "a part row in the FIFO")
                self.assertEqual(drained, rows(count))
                self.assertTrue((seen + out).decode().endswith(summary(count)))

    def test_stalled_terminal_output(self):
        # A terminal as the output takes part of a row at a time. Stalled,
        # a stop ends the run within its bound (a second for the rest of the
        # row); resumed soon after the stop, it gets the rest of the row it
        # was taking, and whole rows only.
        self.posixOnly("terminals")
        import pty
        import tty
        self.sparse("in.yuv", 3000)
        for resumes in (False, True):
            with self.subTest(resumes=resumes):
                master, slave = pty.openpty()
                tty.setraw(slave)  # the rows' bytes as they are
                terminal = os.ttyname(slave)
                process = self.start(["in.yuv", terminal])
                os.close(slave)
                seen = readUntil(process.stdout.fileno(), b"frame# 0:\r")
                time.sleep(0.5)  # the first block is held at the full terminal
                process.send_signal(signal.SIGTERM)
                stopped = time.monotonic()
                drained = b""
                if resumes:
                    time.sleep(0.3)
                    while process.poll() is None or select.select([master], [], [], 0.2)[0]:
                        if select.select([master], [], [], 0.1)[0]:
                            try:
                                drained += os.read(master, 1 << 16)
                            except OSError:
                                break
                out, _ = process.communicate(timeout=10)
                took = time.monotonic() - stopped
                self.assertLess(took, 3.0, "the stop held the run %.1f s" % took)
                self.assertEqual(process.returncode, -signal.SIGTERM)
                if not resumes:
                    while select.select([master], [], [], 0.2)[0]:
                        try:
                            drained += os.read(master, 1 << 16)
                        except OSError:
                            break
                os.close(master)
                count = len(drained) // FRAME_WIDTH
                if resumes:
                    self.assertEqual(len(drained) % FRAME_WIDTH, 0, "a part row on the terminal")
                    self.assertEqual(drained, rows(count))
                else:
                    # what a terminal took cannot be taken back: the rest of a row
                    # is given up after a second, and the summary counts whole rows
                    self.assertEqual(drained, rows(count + 1)[:len(drained)])
                self.assertTrue((seen + out).decode().endswith(summary(count)))

    def test_copy_of_a_stop_held_by_the_flush(self):
        # The orderly stop flushes the output, and the kernel holds signals
        # until the flush is done: a copy of the stop sent meanwhile comes
        # late, and is still the same stop, whose summary is printed.
        self.posixOnly("signals")
        self.sparse("long.yuv", 200000, every=4000)
        mark = self.path("flushing")
        for gap in (0.001, 0.03, 0.08):
            with self.subTest(gap=gap):
                if os.path.exists(mark):
                    os.unlink(mark)
                process = self.start(["long.yuv", "long.luma"],
                                     env=dict(os.environ, **self.shim(FAULT_SLOW_SYNC=mark, FAULT_SYNC_HOLDS=1)))
                seen = readUntil(process.stdout.fileno(), b"frame# 100:\r")
                process.send_signal(signal.SIGTERM)
                time.sleep(gap)
                process.send_signal(signal.SIGTERM)
                out, _ = process.communicate(timeout=30)
                self.assertTrue(os.path.exists(mark), "the run flushed its output")
                self.assertEqual(process.returncode, -signal.SIGTERM)
                written = os.path.getsize(self.path("long.luma"))
                self.assertEqual(written % FRAME_WIDTH, 0)
                self.assertEqual((seen + out).decode(),
                                 console(written // FRAME_WIDTH, summary(written // FRAME_WIDTH)))

    def test_stop_just_before_a_wait(self):
        # A stop that comes after the run last looked and before its wait
        # starts must still end the wait: the stop signals are blocked
        # between the two, and the wait itself lifts them.
        self.posixOnly("signal masks")
        os.mkfifo(self.path("in.fifo"))
        process = self.start(["in.fifo", "out.luma"], env=dict(os.environ, **self.shim(FAULT_STOP_BEFORE_WAIT=1)))
        writer = os.open(self.path("in.fifo"), os.O_WRONLY)  # an input that sends nothing
        out, _ = process.communicate(timeout=10)
        os.close(writer)
        self.assertEqual(process.returncode, -signal.SIGTERM)
        self.assertEqual(out.decode(), console(0, summary(0)))

    def test_timeout_stops_in_order(self):
        # `timeout -s INT` signals the run, and under wine its copy comes
        # too: one orderly stop, whole rows and the summary, on both builds.
        if shutil.which("timeout") is None:
            self.skipTest("no timeout command")
        self.sparse("long.yuv", 1000000, every=20000)
        done = subprocess.run(["timeout", "--preserve-status", "-s", "INT", "0.3"] + tool.command
                              + ["long.yuv", "long.luma"], cwd=self.dir, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120)
        self.assertEqual(done.returncode, CONTROL_C_EXIT if tool.windows else 128 + signal.SIGINT)
        written = os.path.getsize(self.path("long.luma"))
        self.assertEqual(written % FRAME_WIDTH, 0)
        self.assertGreater(written, 0, "stopped after the timeout, not before the first rows")
        self.assertEqual(done.stdout.decode(), console(written // FRAME_WIDTH, summary(written // FRAME_WIDTH)))

    def test_second_stop_ends_at_once(self):
        self.posixOnly("signals")
        # The first stop waits for the flush to storage; a second one does not.
        self.write("in.yuv", frames(3))
        mark = self.path("flushing")
        process = self.start(["in.yuv", "out.luma"], env=dict(os.environ, **self.shim(FAULT_SLOW_SYNC=mark)))
        self.assertTrue(self.waitFor(lambda: os.path.exists(mark)), "the run never flushed its output")
        process.send_signal(signal.SIGTERM)
        time.sleep(0.3)
        self.assertIsNone(process.poll(), "the first stop lets the flush finish")
        process.send_signal(signal.SIGTERM)
        start = time.monotonic()
        process.communicate(timeout=10)
        self.assertLess(time.monotonic() - start, 1.0, "a second stop ends the run at once")
        self.assertEqual(process.returncode, -signal.SIGTERM)

    def test_console_flags_stay_as_they_were(self):
        self.posixOnly("descriptor flags")
        # The console is shared with the parent and the programs after the
        # run: whatever ends the run, also SIGKILL soon after SIGTERM, its
        # flags are as before, and the next program reads it as usual.
        import fcntl
        import pty
        self.sparse("long.yuv", 200000, every=4000)
        for kind in ("terminal", "pipe"):
            ends = [(stop, None) for stop in (signal.SIGTERM, signal.SIGINT)]
            ends += [(signal.SIGTERM, delay) for delay in (0.0005, 0.001, 0.002, 0.004) for _ in range(3)]
            for number, (stop, kill_after) in enumerate(ends):
                with self.subTest(kind, stop=stop.name, kill_after=kill_after, number=number):
                    reading, writing = pty.openpty() if kind == "terminal" else os.pipe()
                    before = fcntl.fcntl(writing, fcntl.F_GETFL)
                    process = self.start(["long.yuv", "out.luma"], stdout=writing)
                    seen = []
                    reader = threading.Thread(target=self.readAll, args=(reading, seen), daemon=True)
                    reader.start()
                    time.sleep(0.1)
                    process.send_signal(stop)
                    if kill_after is not None:
                        time.sleep(kill_after)
                        process.kill()
                    process.wait(10)
                    self.assertEqual(fcntl.fcntl(writing, fcntl.F_GETFL), before)
                    if kind == "terminal" and number % 3 == 2:
                        # a program that reads the terminal waits for input, and fails on nothing
                        after = subprocess.run(["cat"], stdin=writing, stdout=subprocess.DEVNULL,
                                               stderr=subprocess.PIPE, timeout=10, preexec_fn=lambda: signal.alarm(1))
                        self.assertEqual((after.returncode, after.stderr), (-signal.SIGALRM, b""))
                    os.close(writing)
                    reader.join(10)
                    if kind == "pipe":
                        os.close(reading)

    def readAll(self, fd, into):
        """Reads fd as a terminal would, until it ends."""
        try:
            while True:
                chunk = os.read(fd, 65536)
                if not chunk:
                    return
                into.append(chunk)
        except OSError:
            return

    def test_one_time_limit_is_one_stop(self):
        self.posixOnly("signals")
        # `timeout` signals the run and then its process group: both copies
        # make one orderly stop, with the summary and every counted row.
        self.sparse("long.yuv", 400000, every=8000)
        expected = {i: row(i) for i in range(0, 400000, 8000)}
        for stop in ("TERM", "INT", "HUP"):
            for run in range(12):
                with self.subTest(stop=stop, run=run):
                    done = subprocess.run(["timeout", "-s", stop, "0.3"] + tool.command + ["long.yuv", "out.luma"],
                                          cwd=self.dir, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
                    written = self.read("out.luma")
                    count = len(written) // FRAME_WIDTH
                    self.assertEqual(len(written) % FRAME_WIDTH, 0)
                    self.assertEqual(done.stdout.decode(), console(count, summary(count)))
                    for i, wanted in expected.items():
                        if i < count:
                            self.assertEqual(written[i * FRAME_WIDTH:(i + 1) * FRAME_WIDTH], wanted)

    def test_ignored_stop_stays_ignored(self):
        self.posixOnly("signals")
        # as under nohup: the signal was ignored before the run began
        os.mkfifo(self.path("in.fifo"))
        process = self.start(["in.fifo", "out.luma"], preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
        writer = os.open(self.path("in.fifo"), os.O_WRONLY)
        os.write(writer, frames(1))
        seen = readUntil(process.stdout.fileno(), b"frame# 0:\r")
        process.send_signal(signal.SIGHUP)
        time.sleep(0.3)
        self.assertIsNone(process.poll())
        os.write(writer, frame(1))
        os.close(writer)
        out, _ = process.communicate(timeout=60)
        out = seen + out
        self.assertEqual((process.returncode, out.decode()), (0, console(2, summary(2))))
        self.assertEqual(self.read("out.luma"), rows(2))

    def test_control_c_on_windows(self):
        # Under wine a SIGINT reaches the program as Ctrl-C. The run stops
        # after the frame it is handling, with its rows and summary; a second
        # Ctrl-C ends a run that waits on a pipe at once.
        if not tool.windows:
            self.skipTest("the Windows build's console events")
        self.sparse("long.yuv", 200000, every=4000)
        process = self.start(["long.yuv", "long.luma"])
        seen = readUntil(process.stdout.fileno(), b"frame# 100:\r")
        process.send_signal(signal.SIGINT)
        out, _ = process.communicate(timeout=60)
        written = os.path.getsize(self.path("long.luma"))
        self.assertEqual(written % FRAME_WIDTH, 0)
        self.assertEqual(process.returncode, CONTROL_C_EXIT)
        self.assertEqual((seen + out).decode(), console(written // FRAME_WIDTH, summary(written // FRAME_WIDTH)))

        os.mkfifo(self.path("in.fifo"))
        process = self.start(["in.fifo", "out.luma"])
        writer = os.open(self.path("in.fifo"), os.O_WRONLY)
        os.write(writer, frames(2))
        readUntil(process.stdout.fileno(), b"frame# 0:\r")
        process.send_signal(signal.SIGINT)
        time.sleep(0.5)
        process.send_signal(signal.SIGINT)
        process.communicate(timeout=30)
        os.close(writer)
        self.assertEqual(process.returncode, CONTROL_C_EXIT)

