"""What every end-to-end suite shares: the tool under test, fixture frames
that make offset mistakes visible, the console texts, and a test case with a
scratch directory of its own."""
import errno
import os
import select
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import types
import unittest

FRAME_WIDTH = 1920
FRAME_SIZE = 1920 * 1080 * 3 // 2
ROWS_PER_BLOCK = FRAME_SIZE // FRAME_WIDTH
BANNER = "Zandrel Video Watermark Extraction Tool (11-12-2014)\n"
USAGE = ("Extracts luma data from a given .yuv file\n"
         "Parameter 1: input filename with .yuv extension\n"
         "Parameter 2: output filename (.luma)\n")

# How the tool is started and what the build offers; set once by e2e.py.
tool = types.SimpleNamespace(
    command=[],      # the executable, or a launcher followed by it
    shim=None,       # the preloaded fault shim, where there is one
    allocShim=None,  # the preloaded allocation-fault shim
    sanitized=False, # built with AddressSanitizer
    windows=False,   # the Windows build, run under wine
    musl=False,      # the static build, whose C library words errors its own way
    noShim="no fault shim given",  # why a test that needs a shim skips
    urls=True,       # the build reads inputs named by URL
)
IS_ROOT = hasattr(os, "geteuid") and os.geteuid() == 0
# How a Windows console program ends when Ctrl-C stops it (STATUS_CONTROL_C_EXIT),
# as its low byte reaches a Linux parent of wine.
CONTROL_C_EXIT = 0xC000013A & 0xFF


def freePort():
    """A loopback port that nothing listens on now."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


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
    return text.replace("\n", "\r\n") if tool.windows else text


# The system's reasons the tool gives, by errno; under wine the Windows
# build gives wine's message for the Windows error it makes of the errno.
WINDOWS_REASONS = {errno.EIO: "Not ready.", errno.ENOSPC: "Disk full.", errno.EFBIG: "General failure."}
MUSL_REASONS = {errno.EIO: "I/O error"}  # the rest as glibc words them


def reason(code):
    if tool.windows:
        return WINDOWS_REASONS[code]
    return MUSL_REASONS.get(code, os.strerror(code)) if tool.musl else os.strerror(code)


def readError(name, code=errno.EIO):
    return 'Input file "%s" cannot be read: %s\n' % (name, reason(code))


def writeError(name, code=errno.ENOSPC):
    return 'Output file "%s" cannot be written: %s\n' % (name, reason(code))


def summary(written):
    return "frames written: %d\n" % written


def nativePath(path):
    """A path as the tool itself is given it (under wine, a drive letter)."""
    if tool.windows and os.path.isabs(path):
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


def drain(fd):
    """Reads fd to its end, then closes it; returns what it held."""
    drained = b""
    while True:
        chunk = os.read(fd, 1 << 20)
        if not chunk:
            break
        drained += chunk
    os.close(fd)
    return drained


class ToolTest(unittest.TestCase):
    labels = ()                     # CTest labels beyond "e2e", such as "root"
    builds = ("posix", "windows")   # the builds the suite is run for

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

    def sparse(self, name, count, tail=0, every=1, sync=False):
        """A file of `count` frames (and `tail` bytes of a part-frame), holes
        but for the rows of every `every`-th frame, which are the fixture's;
        with `sync`, written through to storage."""
        path = self.path(name)
        with open(path, "wb") as f:
            for i in range(0, count, every):
                f.seek(i * FRAME_SIZE)
                f.write(row(i))
            f.truncate(count * FRAME_SIZE + tail)
            if sync:
                f.flush()
                os.fsync(f.fileno())
        return path

    def storedRows(self, name, count, tail=0):
        """A file of `count` frames, sparse apart from the rows and a
        part-frame of `tail` bytes at the end, written through to storage."""
        return self.sparse(name, count, tail, sync=True)

    def start(self, args, stdout=subprocess.PIPE, **kwargs):
        """Starts the tool in the scratch directory; it is killed, if still
        running, when the case ends."""
        process = subprocess.Popen(tool.command + list(args), cwd=self.dir, stdin=subprocess.DEVNULL,
                                   stdout=stdout, stderr=kwargs.pop("stderr", subprocess.PIPE), **kwargs)
        self.addCleanup(process.kill)
        return process

    def waitFor(self, condition, seconds=60):
        """Polls `condition` until it holds; False if `seconds` pass first."""
        deadline = time.monotonic() + seconds
        while not condition():
            if time.monotonic() > deadline:
                return False
            time.sleep(0.01)
        return True

    def evict(self, path):
        """Drops `path` from the page cache, so that a run reads it from storage."""
        fd = os.open(path, os.O_RDONLY)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        os.close(fd)

    def run_tool(self, *args, env=None, prefix=(), stdin=subprocess.DEVNULL, timeout=300, **kwargs):
        full_env = dict(os.environ)
        full_env.update(env or {})
        done = subprocess.run(list(prefix) + tool.command + list(args), cwd=self.dir, env=full_env,
                              stdin=stdin, capture_output=True, timeout=timeout, **kwargs)
        if not tool.windows:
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
        if tool.windows:
            self.skipTest(why + ": POSIX only")

    def shim(self, **faults):
        """The environment that preloads the fault shim with `faults` set."""
        if tool.shim is None:
            self.skipTest(tool.noShim)
        env = {"LD_PRELOAD": tool.shim}
        if tool.sanitized:
            env["ASAN_OPTIONS"] = "verify_asan_link_order=0"
        env.update({name: str(value) for name, value in faults.items()})
        return env

    def ownWineServer(self):
        """Under wine, the environment of a prefix whose wineserver is started
        by the run itself, with the run's environment (a shim's faults reach
        what the server does for it: cutting files, say). The prefix shares
        the suite's drive C, so it costs only its registry."""
        shared = os.environ["WINEPREFIX"]
        prefix = tempfile.mkdtemp(prefix="wineprefix-", dir=self.dir)
        for name in ("system.reg", "user.reg", "userdef.reg", ".update-timestamp"):
            shutil.copy2(os.path.join(shared, name), prefix)
        os.symlink(os.path.join(shared, "drive_c"), os.path.join(prefix, "drive_c"))
        os.makedirs(os.path.join(prefix, "dosdevices"))
        os.symlink("../drive_c", os.path.join(prefix, "dosdevices", "c:"))
        os.symlink("/", os.path.join(prefix, "dosdevices", "z:"))
        server = os.path.join(os.path.dirname(tool.command[0]), "wineserver")
        self.addCleanup(subprocess.run, [server, "-k"], env=dict(os.environ, WINEPREFIX=prefix), timeout=60)
        return {"WINEPREFIX": prefix}
