"""What only the Windows build has, run under wine."""
import os
import signal
import subprocess
import time

from harness import ToolTest, console, frames, nativePath, rows, summary, tool


class WindowsTests(ToolTest):
    """What only the Windows build has: share modes, wide file names, the .exe itself."""
    builds = ("windows",)

    def setUp(self):
        super().setUp()
        if not tool.windows:
            self.skipTest("Windows build only")

    def hold(self, mode, name):
        """Another Windows program holds `name` open for `mode`, sharing it with readers only."""
        helper = subprocess.Popen(tool.command[:-1] + [os.environ["LUMA_HOLD_OPEN"], mode, name], cwd=self.dir,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(helper.kill)
        self.assertEqual(helper.stdout.readline().strip(), b"held")
        return helper

    def release(self, helper):
        helper.stdin.close()
        self.assertEqual(helper.wait(60), 0)
        helper.stdout.close()

    def heldAtFirstWrite(self):
        """A run of in.yuv into out.luma, held for two seconds at its first write."""
        run = self.start(["in.yuv", "out.luma"], stderr=None,
                         env=dict(os.environ, **self.shim(FAULT_SLOW_WRITE=self.path("out.luma"))))
        self.waitFor(lambda: os.path.exists(self.path("out.luma.held")) or run.poll() is not None)
        if not os.path.exists(self.path("out.luma.held")):
            self.fail("the run never wrote its rows: %s" % ("still running" if run.poll() is None else
                                                            "status %d, %r" % (run.returncode, run.stdout.read())))
        return run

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

    def test_output_is_shared_with_no_one(self):
        # A run held at its first write keeps its output to itself: a second
        # run on it is refused, and so is another program that would share
        # it with writers (and, an output the run made, with deleters too);
        # the output keeps the first run's rows.
        self.write("in.yuv", frames(5))
        self.write("other.yuv", frames(3))
        # found, where the share mode alone keeps others out; then made by the run
        for found, opener in ((True, "read-shared"), (False, "all-shared")):
            with self.subTest(found=found):
                for name in ("out.luma", "out.luma.held"):
                    if os.path.exists(self.path(name)):
                        os.unlink(self.path(name))
                if found:
                    self.write("out.luma", b"")
                run = self.heldAtFirstWrite()
                self.assertRun(["other.yuv", "out.luma"], 2,
                               console(0, 'Output file "out.luma" cannot be opened for writing'))
                other = subprocess.run(tool.command[:-1] + [os.environ["LUMA_HOLD_OPEN"], opener, "out.luma"],
                                       cwd=self.dir, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
                self.assertEqual(other.returncode, 1, "another program is kept out")
                out, _ = run.communicate(timeout=60)
                self.assertEqual((run.returncode, out.decode()), (0, console(5, summary(5))))
                self.assertEqual(self.read("out.luma"), rows(5))

    def test_second_control_c_inside_a_stored_write(self):
        # A second Ctrl-C ends the process at once, but never inside a
        # stored write: the rows of the write under way reach the output.
        self.write("in.yuv", frames(5))
        run = self.heldAtFirstWrite()
        run.send_signal(signal.SIGINT)
        time.sleep(0.3)
        run.send_signal(signal.SIGINT)
        run.communicate(timeout=60)
        self.assertEqual(run.returncode, 0xC000013A & 0xFF)
        self.assertEqual(self.read("out.luma"), rows(5))

    def test_slow_reads_start_the_look_ahead(self):
        # A cached file whose first reads are made slow: four reads over the
        # slow mark, or one a network's round trip long, start prefetching.
        # (That three do not cannot be shown here: on a busy machine wine's
        # own cached reads are as slow now and then.) Three frames have too
        # few reads for any count of slow ones: only the round trip can
        # start it there, and then the last row is prefetched.
        cases = [("four slow reads", 40, 4, 100), ("one round trip in three rows", 3, 1, 600)]
        for what, count, reads, micros in cases:
            with self.subTest(what):
                path = self.storedRows("in-%d.yuv" % count, count)
                log = self.path("hints-%d-%d.log" % (reads, micros))
                self.assertRun([os.path.basename(path), "out.luma"], 0, console(count, summary(count)),
                               env=self.shim(FAULT_FILE=path, FAULT_SLOW_READS=reads, FAULT_SLOW_READ_US=micros,
                                             FAULT_HINT_LOG=log))
                self.assertEqual(self.read("out.luma"), rows(count))
                self.assertTrue(os.path.exists(log), "the rows were prefetched")

    def test_share_modes_hold_after_prefetching(self):
        # A cold run prefetches its rows through views of the input; held at
        # its writing, after every row was read, it still lets a reader in
        # and keeps a writer out.
        count = 700
        self.evict(self.storedRows("in.yuv", count))
        self.write("out.luma", b"")
        run = self.heldAtFirstWrite()
        writer = subprocess.run(tool.command[:-1] + [os.environ["LUMA_HOLD_OPEN"], "write", "in.yuv"], cwd=self.dir,
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual(writer.returncode, 1, "a writer is kept out")
        self.release(self.hold("read", "in.yuv"))
        out, _ = run.communicate(timeout=60)
        self.assertEqual((run.returncode, out.decode()), (0, console(count, summary(count))))
        self.assertEqual(self.read("out.luma"), rows(count))

    def test_first_bytes_a_round_trip_away_start_the_look_ahead(self):
        # Telling the input from a pipe reads its first bytes under wine. When
        # that read takes a network's round trip, the rows are prefetched from
        # the start, even though every row is then read from the cache (three
        # rows, too few for cached reads slow by chance to start it).
        count = 3
        path = self.storedRows("in.yuv", count)
        log = self.path("hints.log")
        self.assertRun(["in.yuv", "out.luma"], 0, console(count, summary(count)),
                       env=self.shim(FAULT_FILE=path, FAULT_SLOW_FIRST_READ=3000, FAULT_HINT_LOG=log))
        self.assertEqual(self.read("out.luma"), rows(count))
        self.assertTrue(os.path.exists(log), "no row was prefetched")

    def test_null_device_output(self):
        self.write("in.yuv", frames(12))
        self.assertRun(["in.yuv", "NUL"], 0, console(12, summary(12)))

    def test_non_ascii_names(self):
        name_in, name_out = "vidéo-日本-ß.yuv", "sortie-ñ-€.luma"
        self.write(name_in, frames(3))
        self.assertRun([name_in, name_out], 0, console(3, summary(3)))
        self.assertEqual(self.read(name_out), rows(3))
        self.assertRun(["absent-ü.yuv", name_out], 1, console(0, 'Input file "absent-ü.yuv" not found\n'))

    def test_names_are_passed_on_exactly(self):
        # A lone surrogate is legal in an NTFS name. It must reach the file
        # API as it came: turned into U+FFFD on the way it would name, and
        # overwrite, another file. Under wine such a name cannot be opened.
        self.write("x\ufffd.luma", b"keep")
        self.write("in\ufffd.yuv", frames(2))
        self.write("in.yuv", frames(2))
        launch = tool.command[:-1] + [os.environ["LUMA_LAUNCH_WIDE"], nativePath(tool.command[-1])]
        cases = [
            # arguments, status, console where the name cannot be opened
            (["in.yuv", "x\\uD800.luma"], 2, 'Output file "x\ufffd.luma" cannot be opened for writing'),
            (["in\\uDC00.yuv", "out.luma"], 1, 'Input file "in\ufffd.yuv" not found\n'),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                done = subprocess.run(launch + args, cwd=self.dir, stdin=subprocess.DEVNULL, capture_output=True,
                                      timeout=120)
                got_status, got_text = done.returncode, done.stdout.decode("utf-8", "replace")
                if got_status == 0:  # a filesystem that holds such names
                    self.assertEqual(got_text, console(2, summary(2)))
                else:
                    self.assertEqual((got_status, got_text), (status, console(0, message)))
        self.assertEqual(self.read("x\ufffd.luma"), b"keep")
        self.assertFalse(os.path.exists(self.path("out.luma")), "the other input was not read")

    def test_executable(self):
        exe = tool.command[-1]
        headers = subprocess.run([os.environ["LUMA_OBJDUMP"], "-p", exe], capture_output=True, text=True,
                                 check=True).stdout
        self.assertRegex(headers, r"Magic\s+020b", "PE32+")
        self.assertRegex(headers, r"Subsystem\s+00000003\s+\(Windows CUI\)")
        dlls = set(name.lower() for name in
                   (line.split(":", 1)[1].strip() for line in headers.splitlines() if "DLL Name:" in line))
        self.assertTrue(dlls, headers)
        # the C runtime, and those of sockets, TLS and certificates for URLs
        system = ("kernel32.dll", "msvcrt.dll", "user32.dll", "ws2_32.dll", "advapi32.dll", "bcrypt.dll",
                  "crypt32.dll")
        self.assertTrue(all(d in system or d.startswith("api-ms-win-") for d in dlls),
                        "only system DLLs: %s" % sorted(dlls))
        with open(exe, "rb") as f:
            self.assertIn(b'level="asInvoker"', f.read())
