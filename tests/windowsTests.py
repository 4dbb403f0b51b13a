"""What only the Windows build has, run under wine."""
import os
import subprocess

from harness import ToolTest, console, frames, rows, summary, tool


class WindowsTests(ToolTest):
    """What only the Windows build has: share modes, wide file names, the .exe itself."""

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
        exe = tool.command[-1]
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
