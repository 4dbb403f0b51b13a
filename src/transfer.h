// One read and one write call per system, and the loops over them that every
// platform layer shares: short transfers, interrupted calls, the end of the
// input and a write that takes nothing are handled here once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform.h"

// What a single call returns when it moved no byte because a signal came
// first, or because a stop made a pipe or console no longer wait.
constexpr int64_t transferInterrupted = -2;

// Whether a stop may cut a transfer short: the file is no stored file.
bool stopCutsShort(const InputFile* file);
bool stopCutsShort(const OutputFile* file);

// One read of at most `length` bytes: at `offset`, or from the stream
// position when it is negative. Returns the bytes read, 0 at the end of the
// input, -1 on a read error, or transferInterrupted.
int64_t readOnce(InputFile* file, void* buffer, size_t length, int64_t offset);

// One write of at most `length` bytes. Returns the bytes written (0 when the
// output took nothing), -1 on a write error, or transferInterrupted.
int64_t writeOnce(OutputFile* file, const void* buffer, size_t length);

// Reads until `length` bytes or the end of the input: at `offset`, or from
// the stream position when it is negative. Returns the bytes read, or -1. A
// stop ends a read of a pipe or device as the end of the input would.
int64_t readFully(InputFile* file, void* buffer, size_t length, int64_t offset);
