#!/bin/sh
# Runs `ZIG cc|c++ ARGS...` for CMake, leaving out the linker's -v, which
# CMake passes when it probes the compiler and Zig's linker refuses.
zig=$1
shift
for arg in "$@"; do
  shift
  [ "$arg" = "-Wl,-v" ] || set -- "$@" "$arg"
done
exec "$zig" "$@"
