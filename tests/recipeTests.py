"""The README's recipes, run as they stand: each block is taken from the
README itself, in a folder whose build/release/luma-extract is the tool
under test."""
import os
import re
import shutil
import subprocess

from harness import ToolTest, frames, rows, tool

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "README.md")


def block(containing):
    """The README's shell block that holds `containing`."""
    with open(README) as f:
        text = f.read()
    for found in re.findall(r"```sh\n(.*?)```", text, re.S):
        if containing in found:
            return found
    raise AssertionError("no README block holds %r" % containing)


class RecipeTests(ToolTest):
    builds = ("posix",)

    def setUp(self):
        super().setUp()
        os.makedirs(self.path("build/release"))
        os.symlink(tool.command[-1], self.path("build/release/luma-extract"))

    def test_compressed_video_that_is_cut_fails(self):
        # A cut .mp4 makes ffmpeg fail; a cut .mkv only makes it warn: the
        # recipe fails for both, and succeeds for the whole clips.
        if shutil.which("ffmpeg") is None or shutil.which("bash") is None:
            self.skipTest("no ffmpeg")
        recipe = block("extract() {")
        definition = recipe[:recipe.index("\nffmpeg ")]
        for kind in ("mp4", "mkv"):
            clip = self.path("build/clip.%s" % kind)
            subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25",
                            "-frames:v", "60", "-pix_fmt", "yuv420p", "-y", clip], check=True, timeout=120)
            with open(clip, "rb") as f:
                data = f.read()
            self.write("build/cut.%s" % kind, data[:len(data) // 2])
            for name, status in (("clip", 0), ("cut", 1)):
                with self.subTest(kind=kind, clip=name):
                    script = definition + '\nextract build/%s.%s build/out.luma\n' % (name, kind)
                    done = subprocess.run(["bash", "-c", script], cwd=self.dir, capture_output=True, timeout=120)
                    self.assertEqual(done.returncode != 0, status != 0, done.stdout + done.stderr)
                    if status == 0:
                        self.assertEqual(os.path.getsize(self.path("build/out.luma")), 60 * 1920)

    def test_rows_by_url(self):
        if not tool.urls:
            self.skipTest("this build reads no inputs named by URL")
        os.symlink(os.path.join(os.path.dirname(README), "bench"), self.path("bench"))
        self.write("build/sample.yuv", frames(3, 100))
        done = subprocess.run(["bash", "-c", block("build/sample-url.luma")], cwd=self.dir, capture_output=True,
                              timeout=120, env=dict(os.environ, NO_PROXY="127.0.0.1", no_proxy="127.0.0.1"))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(self.read("build/sample-url.luma"), rows(3))
