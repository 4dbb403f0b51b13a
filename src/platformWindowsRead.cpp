// Windows reading: rows of a disk file by offset, and frames of pipes and
// devices in turn.
#include "platformWindows.h"
#include "transfer.h"

namespace {

// A synchronous handle reads at an offset given in OVERLAPPED.
OVERLAPPED at(int64_t offset) {
  OVERLAPPED position{};
  position.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFFu);
  position.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  return position;
}

} // namespace

int64_t readOnce(InputFile* file, void* buffer, size_t length, int64_t offset) {
  OVERLAPPED position = at(offset < 0 ? 0 : offset);
  DWORD got = 0;
  const bool stored = file->isDisk;
  if (stored) {
    enterStoredIo();
  }
  const BOOL read = ReadFile(file->handle, buffer, transferChunk(length), &got, offset < 0 ? nullptr : &position);
  const DWORD error = read ? ERROR_SUCCESS : GetLastError();
  if (stored) {
    leaveStoredIo();
  }
  if (!read) {
    // the end of a file read at an offset, or a pipe whose writer has gone
    if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) {
      return 0;
    }
    return error == ERROR_OPERATION_ABORTED ? transferInterrupted : -1;
  }
  return got;
}

bool stopCutsShort(const InputFile* file) { return !file->isDisk; }

int64_t readRowAt(InputFile* file, void* buffer, size_t length, int64_t offset, int64_t, int64_t) {
  return readFully(file, buffer, length, offset);
}

void streamInput(InputFile* file) {
  // A read at an offset moves a file's position on Windows, so the stream
  // keeps an offset of its own, from the start.
  file->isStored = false;
  file->streamOffset = 0;
}

int64_t readStream(InputFile* file, void* buffer, size_t length, size_t) {
  const int64_t got = readFully(file, buffer, length, file->streamOffset);
  if (file->streamOffset >= 0 && got > 0) {
    file->streamOffset += got;
  }
  return got;
}
