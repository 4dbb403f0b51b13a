#!/usr/bin/env python3
"""Times luma-extract against a floor (the least work for the same output) and
other ways of getting it, on a warm and on a cold page cache, interleaved in
one run, on several kinds of storage; prints medians, pair-by-pair ratios and
the bytes each fetched from storage per frame.

    bench.py --tool BIN [--floor BIN] [--whole-frame BIN] [--latency-fs BIN]
             [--windows-tool EXE] [--frames N] [--runs N] [--dir DIR] [--storage KIND ...] [--keep]

Storage kinds: dir (DIR itself, the default), ext4-loop and xfs-loop (images
in DIR on loop devices with direct I/O), tmpfs, fuse-1ms, fuse-5ms,
fuse-1ms-wide and fuse-5ms-wide (a FUSE passthrough that answers each read
after that delay, with the kernel's default or a raised number of reads in
flight), http-5ms and http-20ms (a server on loopback shaped like object
storage, each request answered after that delay and then streamed at
100 MB/s, mounted with rclone as the README says, beside the tool reading
the URL itself and a download of the whole file with curl into the tool), pipe (`dd ... | PROGRAM /dev/stdin`), outputs (the rows of a cached
sparse input of 1000 and of 100,000 frames into a file, /dev/null and a FIFO
read by cat: the write path alone, warm), or all. All but dir, pipe and
outputs need root. --windows-tool adds the Windows build, run under wine, on the
chosen directory and the FUSE kinds. The environment variables
LUMA_BENCH_DIR, LUMA_BENCH_STORAGE (a comma-separated list),
LUMA_BENCH_WINDOWS (the .exe) and LUMA_BENCH_KEEP=1 stand for the options,
for runs through the build's `bench` target. The storage wait of a program
is its cold time less its warm time in the same round, the median over the
rounds: what it spent waiting for storage. The input (N frames and a part-frame) is
removed at the end unless --keep is given; a kept input is used again.
"""
import argparse
import contextlib
import ctypes
import mmap
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

FRAME_WIDTH = 1920
FRAME_SIZE = 1920 * 1080 * 3 // 2
TAIL = 12345
PIPE_FRAMES = 300
ALL_STORAGE = ["dir", "ext4-loop", "xfs-loop", "tmpfs", "fuse-1ms", "fuse-5ms", "fuse-1ms-wide", "fuse-5ms-wide",
               "http-5ms", "http-20ms", "pipe", "outputs"]
# The README's rclone recipe for a remote mounted through FUSE.
RCLONE_OPTIONS = ["--read-only", "--vfs-cache-mode", "off", "--vfs-read-chunk-size", "16k", "--buffer-size", "0",
                  "--vfs-read-wait", "0"]
OUTPUT_FRAMES = (1000, 100000)

NUMPY_SCRIPT = """
import sys, numpy
frames = numpy.memmap(sys.argv[1], dtype=numpy.uint8, mode="r")
count = len(frames) // %d
frames[:count * %d].reshape(count, %d)[:, :%d].tofile(sys.argv[2])
""" % (FRAME_SIZE, FRAME_SIZE, FRAME_SIZE, FRAME_WIDTH)


def row(index):
    return bytes((index * 7 + j * 13) % 251 + 1 for j in range(FRAME_WIDTH))


def make_input(path, count):
    size = count * FRAME_SIZE + TAIL
    if os.path.exists(path) and os.path.getsize(path) == size:
        return
    print("making %s: %d frames and %d bytes ..." % (path, count, TAIL), flush=True)
    rest = bytes([0xA5]) * (FRAME_SIZE - FRAME_WIDTH)
    with open(path + ".part", "wb") as f:
        for i in range(count):
            f.write(row(i) + rest)
        f.write(bytes([0x5A]) * TAIL)
        f.flush()
        os.fsync(f.fileno())
    os.replace(path + ".part", path)


def filesystem_type(path):
    """The type of the filesystem that holds `path`, as the kernel names it
    (`stat -f` calls ext4 "ext2/ext3", after their shared magic number)."""
    path = os.path.realpath(path)
    best, kind = "", "unknown"
    with contextlib.suppress(OSError), open("/proc/self/mounts") as mounts:
        for line in mounts:
            fields = line.split()
            point = fields[1].replace("\\040", " ")
            inside = path == point or path.startswith(point.rstrip("/") + "/")
            if inside and len(point) >= len(best):
                best, kind = point, fields[2]
    return kind


def evict(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    except OSError:
        pass  # read-only storage has nothing to write back
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    os.close(fd)


def resident_pages(path, count):
    """How many of the pages holding the first `count` rows are in the page cache."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mmap.restype = ctypes.c_void_p
    libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
    libc.mincore.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p]
    libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    size = count * FRAME_SIZE
    fd = os.open(path, os.O_RDONLY)
    address = libc.mmap(None, size, mmap.PROT_READ, mmap.MAP_SHARED, fd, 0)
    os.close(fd)
    if address in (None, ctypes.c_void_p(-1).value):
        return None
    vector = ctypes.create_string_buffer(size // mmap.PAGESIZE + 1)
    failed = libc.mincore(address, size, vector)
    libc.munmap(address, size)
    if failed:
        return None
    flags = vector.raw
    return sum(flags[i * FRAME_SIZE // mmap.PAGESIZE] & 1 for i in range(count))


def run_once(argv, stdin_command=None):
    """Runs argv with its console on a pipe that is drained, as a script would
    capture it; with `stdin_command`, that command's output is its input.
    Returns wall seconds, exit status and the bytes argv fetched from storage
    (/proc/PID/io, read while the child is a zombie)."""
    # No program pays for another's unwritten output: on ext4, say, a flush
    # to storage also writes back the data of every file in its transaction.
    os.sync()
    read_end, write_end = os.pipe()
    feeder = None
    stdin_fd = None
    if stdin_command:
        stdin_fd, feed_end = os.pipe()
    start = time.perf_counter()
    if stdin_command:
        feeder = subprocess.Popen(stdin_command, stdout=feed_end, stderr=subprocess.DEVNULL)
        os.close(feed_end)
        actions = [(os.POSIX_SPAWN_DUP2, stdin_fd, 0)]
    else:
        actions = [(os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0)]
    actions += [(os.POSIX_SPAWN_DUP2, write_end, 1), (os.POSIX_SPAWN_CLOSE, read_end)]
    pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=actions)
    os.close(write_end)
    if stdin_fd is not None:
        os.close(stdin_fd)
    while os.read(read_end, 65536):
        pass
    os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
    if feeder:
        feeder.wait()
    wall = time.perf_counter() - start
    fetched = None
    with contextlib.suppress(OSError), open("/proc/%d/io" % pid) as io:
        for line in io:
            if line.startswith("read_bytes:"):
                fetched = int(line.split()[1])
    _, status = os.waitpid(pid, 0)
    os.close(read_end)
    return wall, os.waitstatus_to_exitcode(status), fetched


def flush_cost(directory, frames, runs):
    """Median milliseconds to flush an output of `frames` rows to storage in `directory`."""
    path = os.path.join(directory, "bench-flush.luma")
    costs = []
    for _ in range(runs):
        with open(path, "wb") as f:
            f.write(os.urandom(frames * FRAME_WIDTH))
            f.flush()
            start = time.perf_counter()
            os.fdatasync(f.fileno())
            costs.append(time.perf_counter() - start)
    os.unlink(path)
    return statistics.median(costs) * 1000


def sh(*argv):
    subprocess.run(list(argv), check=True, capture_output=True)


class Storage:
    """Sets up one kind of storage with the input on it, and takes it down."""

    def __init__(self, kind, options, source):
        self.kind, self.options, self.source = kind, options, source
        self.url = None  # the server's, for a remote kind
        self.work = os.path.abspath(options.dir)
        self.cleanups = []

    def __enter__(self):
        kind = self.kind
        if kind in ("dir", "pipe"):  # the input where it was made
            self.input, self.outputs = self.source, self.work
            return self
        if kind.endswith("-loop"):
            fs = kind.split("-")[0]
            image = os.path.join(self.work, "bench-%s.img" % fs)
            with open(image, "wb") as f:
                f.truncate(os.path.getsize(self.source) + (512 << 20))
            self.cleanups.append(lambda: os.unlink(image))
            sh("mkfs." + fs, "-q", image)
            device = subprocess.run(["losetup", "--find", "--show", "--direct-io=on", image], check=True,
                                    capture_output=True, text=True).stdout.strip()
            self.cleanups.append(lambda: sh("losetup", "-d", device))
            self.mount_on(device)
        elif kind == "tmpfs":
            self.mount_on("tmpfs", "-t", "tmpfs", "-o", "size=%d" % (os.path.getsize(self.source) + (64 << 20)))
        elif kind.startswith("fuse-"):
            if not self.options.latency_fs:
                raise RuntimeError("no latency FUSE filesystem built (libfuse3 missing)")
            delay = int(kind.split("-")[1].rstrip("ms")) * 1000
            wide = 512 if kind.endswith("-wide") else 0
            where = tempfile.mkdtemp(prefix="bench-fuse-", dir=self.work)
            self.cleanups.append(lambda: os.rmdir(where))
            server = subprocess.Popen([self.options.latency_fs, os.path.dirname(self.source), where, str(delay),
                                       str(wide)], stderr=subprocess.DEVNULL)
            self.cleanups.append(lambda: (sh("umount", where), server.wait()))
            deadline = time.monotonic() + 10
            while not os.path.ismount(where):
                if time.monotonic() > deadline or server.poll() is not None:
                    raise RuntimeError("the FUSE filesystem did not come up")
                time.sleep(0.05)
            self.input = os.path.join(where, os.path.basename(self.source))
            self.outputs = self.work  # the passthrough is read-only
            return self
        elif kind.startswith("http-"):
            if not (shutil.which("rclone") and shutil.which("curl")):
                raise RuntimeError("rclone and curl are needed")
            delay = kind.split("-")[1].rstrip("ms")
            with contextlib.closing(socket.socket()) as probe:
                probe.bind(("127.0.0.1", 0))
                port = probe.getsockname()[1]
            self.url = "http://127.0.0.1:%d" % port
            server = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__), "objectServer.py"),
                                       os.path.dirname(self.source), str(port), delay, "100"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.cleanups.append(lambda: (server.kill(), server.wait()))
            where = tempfile.mkdtemp(prefix="bench-http-", dir=self.work)
            self.cleanups.append(lambda: os.rmdir(where))
            time.sleep(0.5)
            sh("rclone", "mount", ":http:", where, "--http-url", self.url, "--daemon", *RCLONE_OPTIONS)
            self.cleanups.append(lambda: sh("umount", "-l", where))
            deadline = time.monotonic() + 10
            while not os.path.ismount(where):
                if time.monotonic() > deadline:
                    raise RuntimeError("the rclone mount did not come up")
                time.sleep(0.05)
            self.input = os.path.join(where, os.path.basename(self.source))
            self.outputs = self.work
            return self
        # a filesystem mounted for the run: the input is copied onto it
        self.input = os.path.join(self.where, "bench.yuv")
        shutil.copyfile(self.source, self.input)
        self.outputs = self.where
        return self

    def mount_on(self, device, *options):
        self.where = tempfile.mkdtemp(prefix="bench-%s-" % self.kind, dir=self.work)
        self.cleanups.append(lambda: os.rmdir(self.where))
        sh("mount", *options, device, self.where)
        self.cleanups.append(lambda: sh("umount", self.where))

    def __exit__(self, *exc):
        for cleanup in reversed(self.cleanups):
            with contextlib.suppress(Exception):
                cleanup()


def measure(storage, peers, options, expected, frames):
    """Runs every peer warm and cold, interleaved; returns the tables and whether cold runs were possible."""
    names = [name for name, _, _ in peers]
    pipe = storage.kind == "pipe"
    feed = (["dd", "if=" + storage.input, "bs=1M", "count=%d" % (frames * FRAME_SIZE // (1 << 20) + 1),
             "status=none"] if pipe else None)
    can_evict = not pipe
    if can_evict:
        evict(storage.input)
        can_evict = resident_pages(storage.input, frames) == 0
    for name, argv, _ in peers:  # a first run of each checks its output and warms the cache
        _, status, _ = run_once(argv, feed)
        with open(argv[-1], "rb") as f:
            if status != 0 or f.read() != expected:
                sys.exit("%s on %s: exit %d or wrong output" % (name, storage.kind, status))
    warm = {name: [] for name in names}
    cold = {name: [] for name in names}
    fetched = {name: [] for name in names}
    for round_ in range(options.runs):
        # each round starts with another program, so none always follows the heaviest
        order = peers[round_ % len(peers):] + peers[:round_ % len(peers)]
        for name, argv, _ in order:
            warm[name].append(run_once(argv, feed)[0])
        for name, argv, slow in order:
            if not can_evict or (slow and round_ >= options.cold_runs_slow):
                continue
            evict(storage.input)
            before = served(storage)
            wall, _, got = run_once(argv)
            cold[name].append(wall)
            if storage.url:
                got = served(storage) - before
            if got is not None:
                fetched[name].append(got)
        print("  %s: round %d of %d done" % (storage.kind, round_ + 1, options.runs), flush=True)
    return warm, cold, fetched, can_evict


def served(storage):
    """The bytes the remote kind's server has served so far, or None."""
    if not storage.url:
        return None
    with urllib.request.urlopen(storage.url + "/.served") as answer:
        return int(answer.read().split()[0])


def report(storage, names, warm, cold, fetched, can_evict, frames):
    def median_ms(values):
        return "%.1f" % (statistics.median(values) * 1000) if values else "-"

    def pair_ratio(table, a, b):
        pairs = [x / y for x, y in zip(table[a], table[b])]
        return "%.2f" % statistics.median(pairs) if pairs else "-"

    where = storage.input if storage.kind != "pipe" else "dd | /dev/stdin, %d frames" % frames
    print()
    if storage.kind == "pipe":
        note = "; dd reads the input from the page cache"
    else:
        note = "" if can_evict else "; the file could not be evicted from the page cache: warm figures only"
    print("%s: %s (%s)%s" % (storage.kind, where, filesystem_type(os.path.dirname(storage.input)), note))
    print("| %-22s | %9s | %9s | %9s | %10s | %10s | %12s |" % (
        "program", "warm ms", "cold ms", "wait ms", "warm ÷ tool", "cold ÷ tool", "bytes/frame"))
    print("|" + "---|" * 7)

    def wait_ms(name):
        # round by round, cold less warm of the same program: steadier than
        # the difference of the medians when a start-up is long and noisy
        pairs = [c - w for c, w in zip(cold[name], warm[name])]
        return statistics.median(pairs) * 1000 if pairs else None

    for name in names:
        # counted for block devices, and by the server of a remote kind: nothing shows for FUSE or tmpfs
        per_frame = statistics.median(fetched[name]) / frames if fetched[name] else 0
        wait = wait_ms(name)
        print("| %-22s | %9s | %9s | %9s | %10s | %10s | %12s |"
              % (name, median_ms(warm[name]), median_ms(cold[name]), "%.1f" % wait if wait is not None else "-",
                 pair_ratio(warm, name, "luma-extract"), pair_ratio(cold, name, "luma-extract"),
                 "%.0f" % per_frame if per_frame else "-"))
    if "floor" in names:
        print("luma-extract ÷ floor: warm %s, cold %s (pair by pair)"
              % (pair_ratio(warm, "luma-extract", "floor"), pair_ratio(cold, "luma-extract", "floor")))
        floor_wait = wait_ms("floor")
        for name in names:
            wait = wait_ms(name)
            if name != "floor" and wait is not None and floor_wait:
                print("storage wait of %s ÷ floor's: %.2f (%.1f ms ÷ %.1f ms)" % (name, wait / floor_wait, wait,
                                                                                   floor_wait))


def find_numpy_python():
    for python in (sys.executable, "python3", "/usr/bin/python3"):
        if shutil.which(python) and subprocess.run([python, "-c", "import numpy"],
                                                   capture_output=True).returncode == 0:
            return shutil.which(python)
    return None


def start_wine(options, work):
    """A wine prefix of the benchmark's own, with one wineserver for every
    run, made before any timing so that no run pays for starting wine."""
    wine = shutil.which("wine64") or "/usr/lib/wine/wine64"
    server = shutil.which("wineserver") or "/usr/lib/wine/wineserver"
    if not (os.access(wine, os.X_OK) and os.access(server, os.X_OK)):
        sys.exit("the Windows build needs wine64 and wineserver")
    prefix = os.path.join(work, "bench-wineprefix")
    os.makedirs(prefix, exist_ok=True)
    os.environ.update(WINEPREFIX=prefix, WINEDEBUG="-all")
    subprocess.run([server, "--persistent"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    subprocess.run([wine, "cmd", "/c", "exit"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    options.wine = wine
    return {"server": server, "prefix": prefix}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tool", required=True, help="the luma-extract executable")
    parser.add_argument("--floor", help="the io_uring floor program")
    parser.add_argument("--whole-frame", help="the whole-frame read program")
    parser.add_argument("--latency-fs", help="the latency-adding FUSE passthrough")
    parser.add_argument("--windows-tool", default=os.environ.get("LUMA_BENCH_WINDOWS"),
                        help="the Windows build of luma-extract, run under wine")
    parser.add_argument("--frames", type=int, default=1000)
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--cold-runs-slow", type=int, default=3,
                        help="cold runs of the peers that read the whole file")
    parser.add_argument("--dir", default=os.environ.get("LUMA_BENCH_DIR", "."),
                        help="where the input goes (and images and outputs)")
    parser.add_argument("--storage", nargs="+",
                        default=os.environ.get("LUMA_BENCH_STORAGE", "dir").replace(",", " ").split())
    parser.add_argument("--keep", action="store_true", default=os.environ.get("LUMA_BENCH_KEEP") == "1",
                        help="keep the input for later runs")
    options = parser.parse_args()
    kinds = ALL_STORAGE if "all" in options.storage else options.storage
    unknown = set(kinds) - set(ALL_STORAGE)
    if unknown:
        parser.error("unknown storage: " + ", ".join(sorted(unknown)))

    os.makedirs(options.dir, exist_ok=True)
    work = os.path.abspath(options.dir)
    source = os.path.join(work, "bench-%d.yuv" % options.frames)
    make_input(source, options.frames)
    wine = start_wine(options, work) if options.windows_tool else None
    try:
        print("input: %s (%s), %d frames (%.1f GB); %d runs warm and cold, interleaved"
              % (source, filesystem_type(work), options.frames, options.frames * FRAME_SIZE / 1e9, options.runs))
        print("flushing a %d-frame output to storage in %s: %.2f ms (median of %d)"
              % (options.frames, work, flush_cost(work, options.frames, options.runs), options.runs))
        for kind in kinds:
            if kind == "outputs":
                bench_outputs(options, work)
                continue
            if kind not in ("dir", "pipe") and os.geteuid() != 0:
                print("\n%s: skipped, it needs root" % kind)
                continue
            try:
                with Storage(kind, options, source) as storage:
                    bench_one(storage, options)
            except (RuntimeError, subprocess.CalledProcessError, OSError) as error:
                print("\n%s: skipped, could not be set up here: %s" % (kind, error))
    finally:
        if wine:
            subprocess.run([wine["server"], "--kill"], env=os.environ, capture_output=True)
            shutil.rmtree(wine["prefix"], ignore_errors=True)
        if not options.keep:
            os.unlink(source)
            print("\nremoved %s (--keep or LUMA_BENCH_KEEP=1 keeps it)" % source)


def bench_outputs(options, work):
    """The tool's rows into a file, /dev/null and a FIFO read by cat, from a
    sparse input that the page cache holds: what each kind of output costs."""
    for count in OUTPUT_FRAMES:
        source = os.path.join(work, "bench-sparse-%d.yuv" % count)
        with open(source, "wb") as f:
            for i in range(0, count, max(1, count // 100)):
                f.seek(i * FRAME_SIZE)
                f.write(row(i))
            f.truncate(count * FRAME_SIZE)
        fifo = os.path.join(work, "bench-out.fifo")
        with contextlib.suppress(FileNotFoundError):
            os.unlink(fifo)
        os.mkfifo(fifo)
        tool = os.path.abspath(options.tool)
        cases = [("file", os.path.join(work, "bench-out.luma")), ("/dev/null", "/dev/null"),
                 ("FIFO read by cat", fifo)]
        walls = {name: [] for name, _ in cases}
        try:
            for round_ in range(options.runs + 1):  # the first round warms the cache
                for name, output in cases[round_ % 3:] + cases[:round_ % 3]:
                    reader = subprocess.Popen(["cat", fifo], stdout=subprocess.DEVNULL) if output == fifo else None
                    wall, status, _ = run_once([tool, source, output])
                    if reader:
                        reader.wait()
                    if status != 0:
                        sys.exit("luma-extract into %s: exit %d" % (name, status))
                    if round_ > 0:
                        walls[name].append(wall)
        finally:
            for path in (source, fifo, os.path.join(work, "bench-out.luma")):
                with contextlib.suppress(OSError):
                    os.unlink(path)
        print()
        print("outputs: %d frames of a cached sparse input, warm" % count)
        print("| %-18s | %9s |" % ("output", "warm ms"))
        print("|---|---|")
        for name, _ in cases:
            print("| %-18s | %9.1f |" % (name, statistics.median(walls[name]) * 1000))


def bench_one(storage, options):
    frames = min(PIPE_FRAMES, options.frames) if storage.kind == "pipe" else options.frames
    expected = b"".join(row(i) for i in range(frames))

    def out(name):
        return os.path.join(storage.outputs, "bench-%s.luma" % name)

    source = "/dev/stdin" if storage.kind == "pipe" else storage.input
    peers = [("luma-extract", [os.path.abspath(options.tool), source, out("tool")], False)]
    if options.floor:
        peers.append(("floor", [os.path.abspath(options.floor), source, out("floor")], False))
    if options.windows_tool and (storage.kind == "dir" or storage.kind.startswith("fuse-")):
        peers.append(("luma-extract.exe (wine)", [options.wine, os.path.abspath(options.windows_tool), source,
                                                  out("windows")], False))
    if storage.url:
        peers.append(("luma-extract by URL", [os.path.abspath(options.tool),
                                              "%s/%s" % (storage.url, os.path.basename(storage.source)),
                                              out("url")], False))
        download = 'curl -s "$0/%s" | "$1" /dev/stdin "$2"' % os.path.basename(storage.source)
        peers.append(("curl | luma-extract", ["sh", "-c", download, storage.url, os.path.abspath(options.tool),
                                              out("curl")], True))
    if storage.kind == "dir":
        if options.whole_frame:
            peers.append(("whole-frame read", [os.path.abspath(options.whole_frame), source, out("whole")], True))
        python = find_numpy_python()
        if python:
            peers.append(("numpy memmap", [python, "-c", NUMPY_SCRIPT, source, out("numpy")], True))
        ffmpeg = shutil.which("ffmpeg")
        if ffmpeg:
            peers.append(("ffmpeg crop", [ffmpeg, "-v", "fatal", "-f", "rawvideo", "-pix_fmt", "yuv420p",
                                          "-s", "1920x1080", "-i", source, "-vf",
                                          "extractplanes=y,crop=1920:1:0:0", "-f", "rawvideo", "-pix_fmt", "gray",
                                          "-y", out("ffmpeg")], True))
    names = [name for name, _, _ in peers]
    try:
        warm, cold, fetched, can_evict = measure(storage, peers, options, expected, frames)
        report(storage, names, warm, cold, fetched, can_evict, frames)
    finally:
        for _, argv, _ in peers:
            with contextlib.suppress(OSError):
                os.unlink(argv[-1])


if __name__ == "__main__":
    main()
