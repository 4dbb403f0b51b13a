"""Real storage: filesystems that fill up or lose writes at write-back, a
block device by two names (all as root, on filesystems made for the test),
and the pages a cold run fetches from storage."""
import ctypes
import mmap
import os
import shutil
import stat
import subprocess

from harness import FRAME_SIZE, FRAME_WIDTH, IS_ROOT, ToolTest, console, frames, row, rows, summary, tool


def sh(*argv):
    return subprocess.run(list(argv), capture_output=True, text=True)


class StorageTests(ToolTest):
    labels = ("root",)

    def setUp(self):
        super().setUp()
        if not IS_ROOT:
            self.skipTest("mounting filesystems needs root")

    def mount(self, name, *argv):
        """Mounts with `mount ARGV` on a new directory `name`, or skips."""
        where = self.path(name)
        os.mkdir(where)
        done = sh("mount", *argv, where)
        if done.returncode != 0:
            self.skipTest("cannot mount here: " + done.stderr.strip())
        self.addCleanup(sh, "umount", "-l", where)
        return where

    def test_full_filesystem_keeps_whole_rows(self):
        where = self.mount("small", "-t", "tmpfs", "-o", "size=40k", "tmpfs")
        space = os.statvfs(where)
        fit = space.f_blocks * space.f_frsize // FRAME_WIDTH
        self.assertLess(fit, 25)
        self.write("in.yuv", frames(25))
        message = 'Output file "small/out.luma" cannot be written\n'
        cases = [("regular input", ["in.yuv", "small/out.luma"], 25, {})]
        if not tool.windows:
            cases.append(("streamed input", ["/dev/stdin", "small/out.luma"], fit,
                          {"stdin": None, "input": frames(25)}))
        for what, args, handled, streams in cases:
            with self.subTest(what):
                self.assertRun(args, 4, console(handled, message, summary(fit)), **streams)
                self.assertEqual(self.read("small/out.luma"), rows(fit), "whole rows and nothing more")

    def test_space_running_out_at_write_back(self):
        # An image on a tmpfs that is then filled: writes land in the page
        # cache, and fail only when they are written back to the image.
        backing = self.mount("backing", "-t", "tmpfs", "-o", "size=16m", "tmpfs")
        image = os.path.join(backing, "disk.img")
        with open(image, "wb") as f:
            f.truncate(64 << 20)
        if shutil.which("mkfs.ext2") is None:
            self.skipTest("no mkfs.ext2")
        self.assertEqual(sh("mkfs.ext2", "-q", "-F", image).returncode, 0)
        self.mount("disk", "-o", "loop", image)
        with open(os.path.join(backing, "filler"), "wb") as f:
            try:
                while True:
                    f.write(bytes(1 << 20))
                    f.flush()
            except OSError:
                pass
        self.write("in.yuv", frames(25))
        self.assertRun(["in.yuv", "disk/out.luma"], 4,
                       console(25, 'Output file "disk/out.luma" cannot be written\n', summary(25)))

    def test_block_device_by_two_names(self):
        self.posixOnly("device nodes")
        data = frames(3)
        image = self.write("disk.img", data)
        done = sh("losetup", "--find", "--show", image)
        if done.returncode != 0:
            self.skipTest("no loop device: " + done.stderr.strip())
        device = done.stdout.strip()
        detached = []

        def detach():
            if not detached:
                sh("losetup", "-d", device)
                detached.append(device)
        self.addCleanup(detach)
        os.mknod(self.path("alias"), stat.S_IFBLK | 0o600, os.stat(device).st_rdev)
        for args in ([device, "alias"], ["alias", device]):
            with self.subTest(args=args):
                self.assertRun(args, 2, console(0, 'Output file "%s" cannot be opened for writing' % args[1]))
        detach()
        self.assertEqual(self.read("disk.img"), data)


class PageCacheTests(ToolTest):
    """A cold run fetches the pages that hold each frame's first row, and no
    other: no readahead, no hint for a row that is not there."""

    def setUp(self):
        super().setUp()
        self.posixOnly("mincore")

    def resident(self, path):
        """Indexes of the pages of `path` that are in the page cache."""
        libc = ctypes.CDLL(None, use_errno=True)
        libc.mmap.restype = ctypes.c_void_p
        libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                              ctypes.c_long]
        libc.mincore.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p]
        libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
        size = os.path.getsize(path)
        pages = (size + mmap.PAGESIZE - 1) // mmap.PAGESIZE
        fd = os.open(path, os.O_RDONLY)
        try:
            address = libc.mmap(None, size, mmap.PROT_READ, mmap.MAP_SHARED, fd, 0)
            self.assertNotEqual(address, ctypes.c_void_p(-1).value)
            vector = ctypes.create_string_buffer(pages)
            self.assertEqual(libc.mincore(address, size, vector), 0, os.strerror(ctypes.get_errno()))
            libc.munmap(address, size)
        finally:
            os.close(fd)
        flags = vector.raw
        return {page for page in range(pages) if flags[page] & 1}

    def evict(self, path):
        fd = os.open(path, os.O_RDONLY)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        os.close(fd)

    def test_only_row_pages_are_fetched(self):
        # Sparse apart from the rows and the part-frame at the end, and longer
        # than any look-ahead, so a hint past the last frame would show.
        count, tail = 700, 5000
        path = self.path("in.yuv")
        with open(path, "wb") as f:
            for i in range(count):
                f.seek(i * FRAME_SIZE)
                f.write(row(i))
            f.write(bytes([0x5A]) * (FRAME_SIZE - FRAME_WIDTH + tail))
            f.flush()
            os.fsync(f.fileno())
        page = mmap.PAGESIZE
        wanted = {p for i in range(count)
                  for p in range(i * FRAME_SIZE // page, (i * FRAME_SIZE + FRAME_WIDTH - 1) // page + 1)}
        # Another process dropping the page cache during the run would take
        # fetched pages away: a control file, cached throughout, shows that,
        # and the run is tried again.
        control = self.write("control.bin", bytes(64 * page))
        fd = os.open(control, os.O_RDONLY)
        os.fsync(fd)  # clean pages, which a drop takes like the input's
        os.close(fd)
        for _ in range(5):
            with open(control, "rb") as f:
                f.read()
            self.assertEqual(len(self.resident(control)), 64, "a file just read is cached")
            self.evict(path)
            if self.resident(path):
                self.skipTest("this filesystem keeps the file in memory")
            self.assertRun(["in.yuv", "out.luma"], 0, console(count, summary(count)))
            fetched = self.resident(path)
            if len(self.resident(control)) == 64:
                break
        else:
            self.fail("the page cache was dropped during each of 5 runs: nothing could be checked")
        self.assertEqual(self.read("out.luma"), rows(count))
        self.assertEqual(fetched, wanted)
