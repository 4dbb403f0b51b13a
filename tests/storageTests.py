"""Real storage: filesystems that fill up or lose writes at write-back, a
block device by two names (all as root, on filesystems made for the test),
and the pages a cold run fetches from storage."""
import ctypes
import errno
import mmap
import os
import shutil
import stat
import subprocess

from harness import FRAME_SIZE, FRAME_WIDTH, IS_ROOT, ToolTest, console, frames, rows, summary, tool, writeError


def sh(*argv):
    return subprocess.run(list(argv), capture_output=True, text=True)


def fill(directory):
    """Fills the filesystem that holds `directory` to the last block."""
    with open(os.path.join(directory, "filler"), "wb") as f:
        try:
            while True:
                f.write(bytes(1 << 20))
                f.flush()
        except OSError:
            pass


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
        message = writeError("small/out.luma")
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
        fill(backing)
        self.write("in.yuv", frames(25))
        self.assertRun(["in.yuv", "disk/out.luma"], 4,
                       console(25, writeError("disk/out.luma"), summary(25)))

    def loopDevice(self, image, *options):
        """A loop device over `image`, detached at the end, or a skip."""
        done = sh("losetup", "--find", "--show", *options, image)
        if done.returncode != 0:
            self.skipTest("no loop device: " + done.stderr.strip())
        device = done.stdout.strip()
        self.addCleanup(sh, "losetup", "-d", device)
        return device

    def test_block_device_output_lost_at_write_back(self):
        # A loop device over an image on a tmpfs that is then filled: the rows
        # sit in the device's page cache and are lost when written back.
        self.posixOnly("device nodes")
        backing = self.mount("backing", "-t", "tmpfs", "-o", "size=16m", "tmpfs")
        image = os.path.join(backing, "disk.img")
        with open(image, "wb") as f:
            f.truncate(64 << 20)
        device = self.loopDevice(image)
        fill(backing)
        count = 3000  # 5.8 MB of rows, none of which fits
        with open(self.path("in.yuv"), "wb") as f:
            f.truncate(count * FRAME_SIZE)
        self.assertRun(["in.yuv", device], 4,
                       console(count, writeError(device, errno.EIO), summary(count)))

    def test_partitions_of_the_input_disk(self):
        # A disk with two partitions: the disk and a partition of it are one
        # device either way round; two partitions side by side are not.
        self.posixOnly("device nodes")
        mib = 1 << 20
        image = self.path("disk.img")
        with open(image, "wb") as f:
            f.truncate(16 * mib)
            table = bytearray(512)
            for slot, (first, sectors) in enumerate([(2048, 8192), (10240, 20480)]):
                entry = bytes([0, 0, 0, 0, 0x83, 0, 0, 0]) + first.to_bytes(4, "little") + sectors.to_bytes(4, "little")
                table[446 + 16 * slot:446 + 16 * (slot + 1)] = entry
            table[510:512] = b"\x55\xaa"
            f.seek(0)
            f.write(table)
            f.seek(2048 * 512)
            f.write(frames(1))  # the first partition holds a frame
        before = self.read("disk.img")
        disk = self.loopDevice(image, "--partscan")
        name = os.path.basename(disk)
        if not os.path.exists("/sys/class/block/%sp1" % name) and shutil.which("partx"):
            sh("partx", "--add", disk)  # a kernel without the table's parser is told the partitions
        nodes = {"disk": disk}
        for part in ("p1", "p2"):
            sysfs = "/sys/class/block/%s%s/dev" % (name, part)
            if not os.path.exists(sysfs):
                self.skipTest("the kernel shows no partitions of a loop device")
            major, minor = map(int, open(sysfs).read().split(":"))
            nodes[part] = self.path(name + part)  # made here: udev may not run
            os.mknod(nodes[part], stat.S_IFBLK | 0o600, os.makedev(major, minor))
        refusal = 'Output file "%s" cannot be opened for writing'
        for source, target in (("disk", "p1"), ("p1", "disk"), ("disk", "p2")):
            with self.subTest(input=source, output=target):
                self.assertRun([nodes[source], nodes[target]], 2, console(0, refusal % nodes[target]))
        self.assertEqual(self.read("disk.img"), before)
        # a partition beside the input's is another device
        self.assertRun([nodes["p1"], nodes["p2"]], 0, console(1, summary(1)))
        with open(image, "rb") as f:
            f.seek(10240 * 512)
            self.assertEqual(f.read(FRAME_WIDTH), rows(1))

    def test_null_device_that_is_not_the_null_device(self):
        # In a container /dev/null may be a plain file, or another device
        # bound over it: the unused bytes of a pipe must land in neither.
        self.posixOnly("mount namespaces")
        if shutil.which("unshare") is None:
            self.skipTest("no unshare")
        import pty
        import threading
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        received = []

        def drain():
            try:
                while True:
                    received.append(len(os.read(master, 1 << 16)))
            except OSError:
                pass
        threading.Thread(target=drain, daemon=True).start()
        fake = self.write("fake-null", b"")
        for what, node in (("a plain file", fake), ("a terminal", os.ttyname(slave))):
            with self.subTest(what):
                inside = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                          'mount --bind "$0" /dev/null && exec "$@"', node]
                probe = sh(*inside, "true")
                if probe.returncode != 0:
                    self.skipTest("cannot bind over /dev/null: " + probe.stderr.strip())
                self.assertRun(["/dev/stdin", "out.luma"], 0, console(12, summary(12)), prefix=inside,
                               input=frames(12), stdin=None, timeout=60)
                self.assertEqual(self.read("out.luma"), rows(12))
        self.assertEqual(os.path.getsize(fake), 0, "no video in the would-be null device")
        self.assertEqual(sum(received), 0, "no video on the terminal")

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
        # also where the system does not say which disk a device lies on
        hidden = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                  'mount -t tmpfs none /sys/dev/block && exec "$@"', "sh"]
        for args in ([device, "alias"], ["alias", device]):
            for prefix in ((), hidden):
                with self.subTest(args=args, sysfs="hidden" if prefix else "shown"):
                    if prefix and sh(*prefix, "true").returncode != 0:
                        self.skipTest("cannot mount over /sys/dev/block")
                    self.assertRun(args, 2, console(0, 'Output file "%s" cannot be opened for writing' % args[1]),
                                   prefix=prefix)
        detach()
        self.assertEqual(self.read("disk.img"), data)


class PageCacheTests(ToolTest):
    """A cold run fetches the pages that hold each frame's first row, and no
    other: no readahead, no hint for a row that is not there. The page cache
    is read from the Linux side, so under wine this checks the Windows
    build's look-ahead too."""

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

    def test_cold_run_without_prefetching(self):
        # Every way to prefetch fails (a file that cannot be mapped, hints
        # refused): the rows are read one by one, exactly as ever.
        path = self.storedRows("in.yuv", 700, 5000)
        self.evict(path)
        self.assertRun(["in.yuv", "out.luma"], 0, console(700, summary(700)),
                       env=self.shim(FAULT_FILE=path, FAULT_NO_PREFETCH=1))
        self.assertEqual(self.read("out.luma"), rows(700))

    def test_only_row_pages_are_fetched(self):
        # Sparse apart from the rows and the part-frame at the end, and longer
        # than any look-ahead, so a hint past the last frame would show. The
        # same holds where the vectored hint cannot be made (a hint a row),
        # and where the system cannot tell a cached row (reads are timed).
        count, tail = 700, 5000
        path = self.storedRows("in.yuv", count, tail)
        page = mmap.PAGESIZE
        wanted = {p for i in range(count)
                  for p in range(i * FRAME_SIZE // page, (i * FRAME_SIZE + FRAME_WIDTH - 1) // page + 1)}
        cases = [("as it comes", None)]
        if not tool.windows:
            cases += [("a hint a row", {"FAULT_NO_MAP": 1}),
                      ("no RWF_NOWAIT", {"FAULT_PREADV2_ERRNO": errno.EOPNOTSUPP})]
        for what, faults in cases:
            with self.subTest(what):
                log = self.path("hints.log")
                env = None
                if faults is not None or tool.shim is not None:
                    env = self.shim(FAULT_FILE=path, FAULT_HINT_LOG=log, **(faults or {}))
                fetched = self.coldRun(path, count, env)
                self.assertEqual(self.read("out.luma"), rows(count))
                self.assertEqual(fetched, wanted)
                if env is not None and not tool.windows:
                    self.assertTrue(os.path.exists(log), "the rows were prefetched")
                    os.unlink(log)

    def coldRun(self, path, count, env):
        """Runs the tool on `path` from a cold page cache; the pages it fetched."""
        # Another process dropping the page cache during the run would take
        # fetched pages away: a control file, cached throughout, shows that,
        # and the run is tried again.
        page = mmap.PAGESIZE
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
            self.assertRun(["in.yuv", "out.luma"], 0, console(count, summary(count)), env=env)
            fetched = self.resident(path)
            if len(self.resident(control)) == 64:
                return fetched
        self.fail("the page cache was dropped during each of 5 runs: nothing could be checked")
