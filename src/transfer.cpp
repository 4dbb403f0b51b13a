// The read and write loops, the same on every system.
#include "transfer.h"

namespace {

// Decides, and waits before the next try where one is due.
bool tryAgain(Retries* retries) {
  if (!tryAgain(retries, monotonicNanoseconds(), stopRequested())) {
    return false;
  }
  const int64_t pause = retryPause(retries->count);
  if (pause > 0) {
    pauseFor(pause);
  }
  return true;
}

} // namespace

int64_t readFully(InputFile* file, void* buffer, size_t length, int64_t offset) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  const bool cutShort = stopCutsShort(file);
  Retries retries{};
  size_t done = 0;
  while (done < length) {
    const int64_t got = readOnce(file, bytes + done, length - done, offset < 0 ? -1 : offset + int64_t(done));
    // A stored file's call is tried again for a while; a stop ends a wait on a pipe.
    const bool interrupted = got == transferInterrupted;
    if (interrupted && !cutShort && !tryAgain(&retries)) {
      return -1;
    }
    if (interrupted && cutShort && stopRequested()) {
      break;
    }
    if (interrupted) {
      continue;
    }
    if (got < 0) {
      return -1;
    }
    if (got == 0) {
      break;
    }
    retries.count = 0;
    done += static_cast<size_t>(got);
  }
  return static_cast<int64_t>(done);
}

size_t writeAll(OutputFile* file, const void* buffer, size_t length, size_t unit) {
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  const bool cutShort = stopCutsShort(file);
  Retries retries{};
  size_t done = 0;
  while (done < length) {
    // After a stop, only the rest of a row that is part out still goes.
    const bool finishing = cutShort && stopRequested() && done % unit != 0;
    const size_t piece = finishing ? unit - done % unit : length - done;
    const int64_t put =
        writeOnce(file, bytes + done, piece < length - done ? piece : length - done, unit, finishing);
    const bool interrupted = put == transferInterrupted;
    if (interrupted && (cutShort ? stopRequested() && done % unit == 0 : !tryAgain(&retries))) {
      break;
    }
    if (interrupted) {
      continue;
    }
    if (put <= 0) {
      break; // a write that takes nothing is a full disk
    }
    retries.count = 0;
    done += static_cast<size_t>(put);
  }
  return done;
}

int64_t readTimed(InputFile* file, LookAhead* ahead, void* buffer, size_t length, int64_t offset, int proof) {
  if (ahead->active) {
    return readFully(file, buffer, length, offset);
  }
  const int64_t start = monotonicNanoseconds();
  const int64_t got = readFully(file, buffer, length, offset);
  timeRead(ahead, monotonicNanoseconds() - start, proof);
  return got;
}
