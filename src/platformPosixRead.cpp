// POSIX reading: rows of a stored file by offset, prefetched once the file
// shows that it is not cached, and frames of pipes and devices in turn.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platformPosix.h"
#include "transfer.h"

namespace {

// Asks for the rows the look-ahead says are due before the row at `offset`.
void prefetchRows(InputFile* file, size_t length, int64_t offset, int64_t stride, int64_t end) {
  int64_t first = 0;
  int64_t last = 0;
  const int64_t window = file->askCached ? lookAheadRows : remoteLookAheadRows;
  if (!rowsToPrefetch(&file->ahead, offset, stride, end, window, &first, &last)) {
    return;
  }
  for (int64_t at = first; at < last; at += stride) {
    posix_fadvise(file->fd, at, static_cast<off_t>(length), POSIX_FADV_WILLNEED);
  }
}

// Enlarges a pipe as far as the system lets anybody, so that its writer is
// woken a few times a frame instead of fifty; where it refuses, the pipe
// stays as it is.
void enlargePipe(int fd) {
  int widest = 1 << 20;
  if (std::FILE* limit = std::fopen("/proc/sys/fs/pipe-max-size", "re")) {
    if (std::fscanf(limit, "%d", &widest) != 1) {
      widest = 1 << 20;
    }
    std::fclose(limit);
  }
  fcntl(fd, F_SETPIPE_SZ, widest);
}

// Passes `length` bytes of a pipe on to the null device inside the kernel.
// Returns the bytes passed, or -1 on a read error, or -2 where the pipe
// cannot be spliced and nothing was taken from it.
int64_t discard(InputFile* file, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t moved = splice(file->fd, nullptr, file->discardFd, nullptr, length - done, SPLICE_F_MOVE);
    if (moved < 0 && errno == EINTR) {
      continue;
    }
    if (moved < 0) {
      return done == 0 && (errno == EINVAL || errno == ENOSYS) ? -2 : -1;
    }
    if (moved == 0) {
      break;
    }
    done += static_cast<size_t>(moved);
  }
  return static_cast<int64_t>(done);
}

} // namespace

int64_t readOnce(InputFile* file, void* buffer, size_t length, int64_t offset) {
  const ssize_t got = offset < 0 ? read(file->fd, buffer, length) : pread(file->fd, buffer, length, offset);
  if (got < 0) {
    return errno == EINTR ? transferInterrupted : -1;
  }
  return got;
}

int64_t readRowAt(InputFile* file, void* buffer, size_t length, int64_t offset, int64_t stride, int64_t end) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  if (file->askCached) {
    // A cached row costs one call. Only a row that must come from storage
    // starts the look-ahead, so a warm run pays no hints.
    iovec part{bytes, length};
    const ssize_t got = preadv2(file->fd, &part, 1, offset, RWF_NOWAIT);
    if (got >= 0) {
      done = static_cast<size_t>(got);
      if (done == length || got == 0) {
        if (file->ahead.active) {
          prefetchRows(file, length, offset, stride, end);
        }
        return got;
      }
      file->ahead.active = true;
    } else if (errno == EAGAIN) {
      file->ahead.active = true;
    } else if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) {
      file->askCached = false; // this system cannot tell: reads will show it
    } else {
      return -1;
    }
  }
  if (file->ahead.active) {
    prefetchRows(file, length, offset, stride, end);
    const int64_t rest = readFully(file, bytes + done, length - done, offset + static_cast<int64_t>(done));
    return rest < 0 ? -1 : static_cast<int64_t>(done) + rest;
  }
  // Taken for cached until reads prove slow: then the look-ahead starts.
  const int64_t start = monotonicNanoseconds();
  const int64_t got = readFully(file, bytes, length, offset);
  timeRead(&file->ahead, monotonicNanoseconds() - start);
  return got;
}

void streamInput(InputFile* file) {
  // pread leaves the position alone: a stream read starts at the beginning.
  file->isStored = false;
}

int64_t readStream(InputFile* file, void* buffer, size_t length, size_t kept) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  if (!file->streamChecked) { // the first read finds out what the input is
    file->streamChecked = true;
    struct stat status {};
    if (fstat(file->fd, &status) == 0 && S_ISFIFO(status.st_mode)) {
      enlargePipe(file->fd);
      file->discardFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
  }
  if (file->discardFd < 0 || kept >= length) {
    return readFully(file, bytes, length, -1);
  }
  const int64_t head = readFully(file, bytes, kept, -1);
  if (head < static_cast<int64_t>(kept)) {
    return head; // the end of the input, or a read error
  }
  int64_t rest = discard(file, length - kept);
  if (rest == -2) { // a pipe that does not splice: its bytes are read instead
    close(file->discardFd);
    file->discardFd = -1;
    rest = readFully(file, bytes + kept, length - kept, -1);
  }
  return rest < 0 ? -1 : head + rest;
}
