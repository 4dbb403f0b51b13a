#!/usr/bin/env python3
"""End-to-end tests: run the built tool on generated files and check its exact
console output, exit status and output bytes.

    e2e.py [--shim LIB] [--alloc-shim LIB] [--sanitized] [--windows] -- COMMAND... [-- unittest args]

COMMAND is how the tool is started: the executable, or a launcher followed by
it (the Windows build runs as `wine64 luma-extract.exe`). The suites live in
the modules imported below; name one to run only that one.
"""
import argparse
import sys
import unittest

from harness import tool
from commandTests import *  # noqa: F401,F403
from limitTests import *  # noqa: F401,F403
from storageTests import *  # noqa: F401,F403
from windowsTests import *  # noqa: F401,F403


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--shim")
    parser.add_argument("--alloc-shim")
    parser.add_argument("--sanitized", action="store_true")
    parser.add_argument("--windows", action="store_true")
    parser.add_argument("rest", nargs=argparse.REMAINDER)
    options = parser.parse_args()
    rest = options.rest[1:] if options.rest[:1] == ["--"] else options.rest
    if "--" in rest:
        command, unittest_args = rest[:rest.index("--")], rest[rest.index("--") + 1:]
    else:
        command, unittest_args = rest, []
    if not command:
        parser.error("give the command that starts the tool")
    tool.command = command
    tool.shim, tool.allocShim = options.shim, options.alloc_shim
    tool.sanitized, tool.windows = options.sanitized, options.windows
    unittest.main(argv=[sys.argv[0]] + unittest_args, verbosity=2)


if __name__ == "__main__":
    main()
