#!/usr/bin/env python3
"""End-to-end tests: run the built tool on generated files and check its exact
console output, exit status and output bytes.

    e2e.py [--shim LIB] [--alloc-shim LIB] [--sanitized] [--windows] [--static] -- COMMAND... [-- SUITE]
    e2e.py [--windows] --list

COMMAND is how the tool is started: the executable, or a launcher followed by
it (the Windows build runs as `wine64 luma-extract.exe`). The suites are the
test classes of every *Tests.py module beside this file, found by themselves;
--list prints them a line each with their labels, for CTest. A suite that ran
no case exits with SKIPPED, so that CTest shows it as skipped.
"""
import argparse
import glob
import importlib
import os
import sys
import unittest

from harness import ToolTest, tool

SKIPPED = 77


def suites():
    """Every suite class of the *Tests.py modules, by name: those with cases,
    not the bases they share."""
    here = os.path.dirname(os.path.abspath(__file__))
    found = {}
    for path in sorted(glob.glob(os.path.join(here, "*Tests.py"))):
        module = importlib.import_module(os.path.splitext(os.path.basename(path))[0])
        for name, value in vars(module).items():
            if (isinstance(value, type) and issubclass(value, ToolTest) and value is not ToolTest
                    and value.__module__ == module.__name__
                    and any(case.startswith("test_") for case in dir(value))):
                found[name] = value
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--shim")
    parser.add_argument("--alloc-shim")
    parser.add_argument("--sanitized", action="store_true")
    parser.add_argument("--windows", action="store_true")
    parser.add_argument("--static", action="store_true", help="a fully static build, which takes no shim")
    parser.add_argument("--no-urls", action="store_true", help="a build that reads no inputs named by URL")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("rest", nargs=argparse.REMAINDER)
    options = parser.parse_args()
    tool.windows = options.windows
    if options.list:
        build = "windows" if tool.windows else "posix"
        for name, suite in sorted(suites().items()):
            if build in suite.builds:
                print(name, *sorted(set(suite.labels) | {"e2e"}))
        return 0
    rest = options.rest[1:] if options.rest[:1] == ["--"] else options.rest
    if "--" in rest:
        command, names = rest[:rest.index("--")], rest[rest.index("--") + 1:]
    else:
        command, names = rest, []
    if not command:
        parser.error("give the command that starts the tool")
    tool.command = command
    tool.shim, tool.allocShim = options.shim, options.alloc_shim
    tool.sanitized = options.sanitized
    tool.musl = options.static
    tool.urls = not options.no_urls
    if options.static:
        tool.noShim = "a fully static binary loads no preloaded library"
    found = suites()
    unknown = [name for name in names if name not in found]
    if unknown:
        parser.error("no such suite: " + ", ".join(unknown))
    loader = unittest.TestLoader()
    tests = unittest.TestSuite(loader.loadTestsFromTestCase(found[name]) for name in names or sorted(found))
    result = unittest.TextTestRunner(verbosity=2).run(tests)
    if not result.wasSuccessful():
        return 1
    if result.testsRun == len(result.skipped):
        reasons = sorted(set(reason for _, reason in result.skipped))
        print("no case ran: " + "; ".join(reasons))
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main())
