// The read and write loops, the same on every system.
#include "transfer.h"

int64_t readFully(InputFile* file, void* buffer, size_t length, int64_t offset) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  while (done < length) {
    const int64_t got = readOnce(file, bytes + done, length - done, offset < 0 ? -1 : offset + int64_t(done));
    if (got == transferInterrupted) {
      if (stopRequested() && stopCutsShort(file)) {
        break;
      }
      continue;
    }
    if (got < 0) {
      return -1;
    }
    if (got == 0) {
      break;
    }
    done += static_cast<size_t>(got);
  }
  return static_cast<int64_t>(done);
}

size_t writeAll(OutputFile* file, const void* buffer, size_t length, size_t unit) {
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  const bool inPieces = stopCutsShort(file) && unit > 0;
  size_t done = 0;
  while (done < length) {
    const size_t piece = inPieces ? unit - done % unit : length - done;
    const int64_t put = writeOnce(file, bytes + done, piece < length - done ? piece : length - done);
    if (put == transferInterrupted) {
      if (stopRequested() && stopCutsShort(file)) {
        break;
      }
      continue;
    }
    if (put <= 0) {
      break; // a write that takes nothing is a full disk
    }
    done += static_cast<size_t>(put);
  }
  return done;
}
