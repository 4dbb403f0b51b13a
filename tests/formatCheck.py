#!/usr/bin/env python3
"""Checks every C and C++ source of the repository against .clang-format.

    formatCheck.py SOURCE_DIR CLANG_FORMAT

Exits 77 (skipped) where clang-format is missing, 1 naming each file that
differs, 0 when all match."""
import glob
import os
import subprocess
import sys


def main():
    top, clangFormat = sys.argv[1], sys.argv[2]
    if not clangFormat or clangFormat.endswith("-NOTFOUND"):
        print("clang-format was not found: the sources' format was not checked")
        return 77
    sources = sorted(path for folder in ("src", "tests", "bench") for ext in ("c", "cpp", "h")
                     for path in glob.glob(os.path.join(top, folder, "**", "*." + ext), recursive=True))
    differ = []
    for path in sources:
        with open(path, "rb") as f:
            text = f.read()
        formatted = subprocess.run([clangFormat, "--style=file", "--assume-filename=" + path],
                                   input=text, capture_output=True, check=True, cwd=top).stdout
        if formatted != text:
            differ.append(os.path.relpath(path, top))
    for path in differ:
        print("%s: not as .clang-format has it (clang-format -i %s)" % (path, path))
    print("%d sources checked, %d differ" % (len(sources), len(differ)))
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
