#!/usr/bin/env python3
"""Times luma-extract against other ways of getting the same output, on a warm
and on a cold page cache, interleaved in one run, and prints medians, ratios
and the bytes each fetched from storage per frame.

    bench.py --tool BIN [--floor BIN] [--whole-frame BIN] [--frames N] [--runs N] [--dir DIR]

The input (N frames and a trailing part-frame) is made once in DIR and kept
for later runs. A cold run first evicts that one file from the page cache.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

FRAME_WIDTH = 1920
FRAME_SIZE = 1920 * 1080 * 3 // 2
TAIL = 12345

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


def evict(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def run_once(argv, console):
    """Runs argv with its console on a pipe that is drained, as a script
    would capture it. Returns wall seconds, exit status and the bytes it
    fetched from storage (/proc/PID/io, read while the child is a zombie)."""
    read_end, write_end = os.pipe()
    actions = [(os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
               (os.POSIX_SPAWN_DUP2, write_end, 1),
               (os.POSIX_SPAWN_CLOSE, read_end)]
    start = time.perf_counter()
    pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=actions)
    os.close(write_end)
    while True:
        chunk = os.read(read_end, 65536)
        if not chunk:
            break
        console.append(chunk)
    os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
    wall = time.perf_counter() - start
    fetched = None
    try:
        with open("/proc/%d/io" % pid) as io:
            for line in io:
                if line.startswith("read_bytes:"):
                    fetched = int(line.split()[1])
    except OSError:
        pass
    _, status = os.waitpid(pid, 0)
    os.close(read_end)
    return wall, os.waitstatus_to_exitcode(status), fetched


def find_numpy_python():
    for python in (sys.executable, "python3", "/usr/bin/python3"):
        if shutil.which(python) and subprocess.run([python, "-c", "import numpy"],
                                                   capture_output=True).returncode == 0:
            return shutil.which(python)
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tool", required=True, help="the luma-extract executable")
    parser.add_argument("--floor", help="the io_uring floor program")
    parser.add_argument("--whole-frame", help="the whole-frame read program")
    parser.add_argument("--frames", type=int, default=1000)
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--cold-runs-slow", type=int, default=3,
                        help="cold runs of the peers that read the whole file")
    parser.add_argument("--dir", default=".")
    options = parser.parse_args()

    os.makedirs(options.dir, exist_ok=True)
    source = os.path.join(os.path.abspath(options.dir), "bench-%d.yuv" % options.frames)
    make_input(source, options.frames)
    expected = b"".join(row(i) for i in range(options.frames))

    def out(name):
        return os.path.join(os.path.abspath(options.dir), "bench-%s.luma" % name)

    peers = [("luma-extract", [os.path.abspath(options.tool), source, out("tool")], False)]
    if options.floor:
        peers.append(("floor (io_uring)", [os.path.abspath(options.floor), source, out("floor")], False))
    if options.whole_frame:
        peers.append(("whole-frame read", [os.path.abspath(options.whole_frame), source, out("whole")], True))
    python = find_numpy_python()
    if python:
        peers.append(("numpy memmap", [python, "-c", NUMPY_SCRIPT, source, out("numpy")], True))
    ffmpeg = shutil.which("ffmpeg")
    if ffmpeg:
        peers.append(("ffmpeg crop", [ffmpeg, "-v", "fatal", "-f", "rawvideo", "-pix_fmt", "yuv420p",
                                      "-s", "1920x1080", "-i", source, "-vf", "extractplanes=y,crop=1920:1:0:0",
                                      "-f", "rawvideo", "-pix_fmt", "gray", "-y", out("ffmpeg")], True))
    names = [name for name, _, _ in peers]
    missing = [n for n, have in (("floor", options.floor), ("numpy", python), ("ffmpeg", ffmpeg)) if not have]
    if missing:
        print("not measured (not available here): " + ", ".join(missing))

    # A first run of each checks its output and warms the cache.
    for name, argv, _ in peers:
        console = []
        _, status, _ = run_once(argv, console)
        with open(argv[-1] if name != "ffmpeg crop" else out("ffmpeg"), "rb") as f:
            if status != 0 or f.read() != expected:
                sys.exit("%s: exit %d or wrong output" % (name, status))

    warm = {name: [] for name in names}
    cold = {name: [] for name in names}
    fetched = {name: [] for name in names}
    for round_ in range(options.runs):
        # each round starts with another program, so none always follows the heaviest
        order = peers[round_ % len(peers):] + peers[:round_ % len(peers)]
        for name, argv, _ in order:
            warm[name].append(run_once(argv, [])[0])
        for name, argv, slow in order:
            if slow and round_ >= options.cold_runs_slow:
                continue
            evict(source)
            wall, _, got = run_once(argv, [])
            cold[name].append(wall)
            if got is not None:
                fetched[name].append(got)
        print("round %d of %d done" % (round_ + 1, options.runs), flush=True)

    def median_ms(values):
        return statistics.median(values) * 1000 if values else float("nan")

    def pair_ratio(table, a, b):
        pairs = [x / y for x, y in zip(table[a], table[b])]
        return statistics.median(pairs) if pairs else float("nan")

    print()
    print("%d frames (%.1f GB), %d runs warm, %d cold (%d for whole-file readers); medians"
          % (options.frames, options.frames * FRAME_SIZE / 1e9, options.runs, options.runs,
             min(options.runs, options.cold_runs_slow)))
    print("| %-18s | %9s | %9s | %10s | %10s | %12s |" % ("program", "warm ms", "cold ms", "warm ÷ tool",
                                                           "cold ÷ tool", "bytes/frame"))
    print("|" + "---|" * 6)
    for name in names:
        per_frame = statistics.median(fetched[name]) / options.frames if fetched[name] else float("nan")
        print("| %-18s | %9.1f | %9.1f | %10.2f | %10.2f | %12.0f |"
              % (name, median_ms(warm[name]), median_ms(cold[name]), pair_ratio(warm, name, "luma-extract"),
                 pair_ratio(cold, name, "luma-extract"), per_frame))
    if options.floor:
        print()
        print("luma-extract ÷ floor: warm %.2f, cold %.2f (pair by pair)"
              % (pair_ratio(warm, "luma-extract", "floor (io_uring)"),
                 pair_ratio(cold, "luma-extract", "floor (io_uring)")))


if __name__ == "__main__":
    main()
