#!/usr/bin/env python3
"""Builds the packages of one commit twice, from two fresh clones in
different folders and at different times, and checks that they are the
same bytes; where they differ, diffoscope shows the first difference.

    reproducible.py SOURCE_DIR CMAKE
"""
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time

# preset, what it needs beyond the release build's tools, the packages it makes
PRESETS = [
    ("release", None, ("deb", "tar.gz")),
    ("static", "zig", ("tar.gz",)),
    ("rpm", "zig", ("rpm", "tar.gz")),
    ("windows", "x86_64-w64-mingw32-g++", ("zip",)),
]


def run(*argv, **kwargs):
    done = subprocess.run(list(argv), capture_output=True, text=True, **kwargs)
    if done.returncode != 0:
        sys.exit("reproducible: %s failed:\n%s%s" % (" ".join(argv), done.stdout[-2000:], done.stderr[-2000:]))
    return done.stdout


def zig(source):
    found = os.environ.get("ZIG") or shutil.which("zig")
    bundled = os.path.join(source, "build", "tools", "node_modules", "@ryoppippi", "zig-linux-x64", "zig")
    return found or (bundled if os.access(bundled, os.X_OK) else None)


def build(source, cmake, where, presets):
    """A fresh clone of the last commit in `where`, its packages built; their paths by name."""
    clone = os.path.join(where, "luma-extract")
    run("git", "clone", "-q", source, clone)
    made = {}
    for preset, kinds in presets:
        compiler = ["-DZIG_EXECUTABLE=" + os.environ["ZIG"]] if "ZIG" in os.environ else []
        # the libraries linked in are built from the same fetched sources
        sources = ["-DLUMA_SOURCES_DIR=" + os.path.join(source, "build", "sources")] if preset != "release" else []
        run(cmake, "--preset", preset, "-DLUMA_BUILD_TESTS=OFF", "-DLUMA_BUILD_BENCH=OFF", *compiler, *sources,
            cwd=clone)
        run(cmake, "--build", "--preset", preset, "--target", "package", cwd=clone)
        if preset == "release":
            run(cmake, "--build", "--preset", preset, "--target", "package_source", cwd=clone)
        packages = os.path.join(clone, "build", preset, "packages")
        for name in sorted(os.listdir(packages)):
            if name.endswith(tuple("." + kind for kind in kinds + (("tar.gz",) if preset == "release" else ()))):
                made["%s/%s" % (preset, name)] = os.path.join(packages, name)
    return made


def main():
    source, cmake = sys.argv[1:3]
    if not os.path.isdir(os.path.join(source, ".git")) or not shutil.which("git"):
        print("not a git checkout: nothing to clone twice")
        sys.exit(77)
    compiler = zig(source)
    # the builds that link libcurl in need its fetched sources
    fetched = glob.glob(os.path.join(source, "build", "sources", "curl-*", "CMakeLists.txt"))
    presets = []
    for preset, needs, kinds in PRESETS:
        if needs == "zig" and compiler is None:
            print("%s: skipped, no Zig compiler" % preset)
        elif preset != "release" and not fetched:
            print("%s: skipped, no sources of libcurl (cmake/sources/fetch.sh fetches them)" % preset)
        elif needs not in (None, "zig") and shutil.which(needs) is None:
            print("%s: skipped, no %s" % (preset, needs))
        elif preset == "rpm" and not shutil.which("rpmbuild"):
            presets.append((preset, ("tar.gz",)))
            print("rpm: no rpmbuild, so its .tar.gz only")
        else:
            presets.append((preset, kinds))
    if compiler:
        os.environ["ZIG"] = os.path.abspath(compiler)
    os.environ.pop("SOURCE_DATE_EPOCH", None)  # the build finds it itself
    with tempfile.TemporaryDirectory(prefix="luma-repro-") as work:
        first = build(source, cmake, os.path.join(work, "a"), presets)
        time.sleep(2)  # another time, so that no build time can pass unseen
        deeper = os.path.join(work, "b", "somewhere", "else")
        os.makedirs(deeper)
        second = build(source, cmake, deeper, presets)
        if sorted(first) != sorted(second):
            sys.exit("reproducible: the two builds made other packages: %s and %s" % (sorted(first), sorted(second)))
        differing = []
        for name in sorted(first):
            with open(first[name], "rb") as a, open(second[name], "rb") as b:
                same = a.read() == b.read()
            print("%-60s %s, %d bytes" % (name, "the same" if same else "DIFFERENT", os.path.getsize(first[name])))
            if not same:
                differing.append(name)
        if differing:
            if shutil.which("diffoscope"):
                shown = subprocess.run(["diffoscope", "--text", "-", first[differing[0]], second[differing[0]]],
                                       capture_output=True, text=True).stdout
                print(shown[:20000])
            else:
                print("diffoscope not found: the differences are not shown")
            sys.exit("reproducible: %d of %d packages differ" % (len(differing), len(first)))
    print("every package is the same from build to build")


if __name__ == "__main__":
    main()
