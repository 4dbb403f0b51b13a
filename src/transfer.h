// One read and one write call per system, and the loops over them that every
// platform layer shares: short transfers, interrupted calls, the end of the
// input and a write that takes nothing are handled here once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lookAhead.h"
#include "platform.h"

// What a single call returns when it moved no byte because a signal came
// first, because a stop ended a wait on a pipe or console, or because the
// descriptor was not ready after all.
constexpr int64_t transferInterrupted = -2;

// A stored file's call that keeps coming back interrupted (a network
// filesystem that lost its server) is tried again for this long, then
// counts as an error.
constexpr int64_t retryNanoseconds = 2000000000;

// Interrupted calls of a stored file in a row, and when the first came.
struct Retries {
  int count;
  int64_t since;
};

// Whether a stored file's call that came back interrupted at `now` is worth
// another try: not once the calls have failed so for retryNanoseconds, nor a
// second time after a stop (the first may be the stop's own signal).
inline bool tryAgain(Retries* retries, int64_t now, bool stopped) {
  if (retries->count++ == 0) {
    retries->since = now;
  }
  return now - retries->since < retryNanoseconds && !(stopped && retries->count > 1);
}

// How long to wait before try `count` (from 1): the first at once (an
// interruption is most often a signal), then from a millisecond, doubling
// up to 64, so that storage that keeps refusing is not asked in a hot loop.
inline int64_t retryPause(int count) {
  constexpr int64_t longest = 64000000;
  return count <= 1 ? 0 : count - 2 >= 6 ? longest : int64_t{1000000} << (count - 2);
}

// Whether a stop may cut a read short: the file is no stored file.
bool stopCutsShort(const InputFile* file);

// One read of at most `length` bytes: at `offset`, or from the stream
// position when it is negative. Returns the bytes read, 0 at the end of the
// input, -1 on a read error, or transferInterrupted.
int64_t readOnce(InputFile* file, void* buffer, size_t length, int64_t offset);

// One write of at most `length` bytes, which start at the start of a piece
// of `unit` bytes. Where a stop may end a wait on the output, the layer
// writes, where it can, whole pieces that the output takes without waiting,
// so that a stop leaves none in part. With `finishing` the bytes complete a
// piece after a stop: a wait then lasts at most a second, and the write
// returns 0 when it passed. Returns the bytes written (0 when the output
// took nothing), -1 on a write error, or transferInterrupted.
int64_t writeOnce(OutputFile* file, const void* buffer, size_t length, size_t unit, bool finishing);

// Reads until `length` bytes or the end of the input: at `offset`, or from
// the stream position when it is negative. Returns the bytes read, or -1. A
// stop ends a read of a pipe or device as the end of the input would.
int64_t readFully(InputFile* file, void* buffer, size_t length, int64_t offset);

// Reads `length` bytes at `offset` of a stored file (as readFully). Until
// the look-ahead is active the read is timed: the file is taken for cached
// until `proof` slow reads show that it comes from storage.
int64_t readTimed(InputFile* file, LookAhead* ahead, void* buffer, size_t length, int64_t offset, int proof);
