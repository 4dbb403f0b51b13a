// POSIX reading: rows of a stored file by offset, with a look-ahead once the
// file shows that it is not cached, and frames of pipes and devices in turn.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform.h"

namespace {

// Rows asked for ahead of the one being read once a file is known to be
// cold, so that the storage always has many small reads to work on; the
// window is topped up whenever less than half of it is left. A local disk
// does best with about 512 (a deeper queue only slows it); storage that
// cannot say what is cached is most often a network's, whose round trips a
// window twice as deep covers better.
constexpr int64_t lookAheadRows = 512;
constexpr int64_t remoteLookAheadRows = 1024;

// A row read from the page cache takes a microsecond or two. Where the
// system cannot say whether a row is cached, reads this much slower, twice
// in a row, show a file that comes from storage; a read ten times slower
// still (a network's round trip, never a page fault) shows it at once.
constexpr int64_t slowReadNanoseconds = 50000;

// Hints sent in one call where the kernel takes a vector of ranges.
constexpr size_t hintsPerCall = 256;

int fdOf(intptr_t handle) { return static_cast<int>(handle); }

int64_t nanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Asks for the rows at `first`, `first + stride`, ... (`count` of them) in
// one call: a read-only mapping of their span, advised through the vector
// form of madvise. False where that cannot be done (an old kernel, a tight
// address-space limit), and nothing was asked for.
bool hintVector(int fd, size_t length, int64_t first, int64_t stride, size_t count) {
#ifdef SYS_process_madvise
  static int self = -2; // a descriptor for this process, made once
  if (self == -2) {
    self = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
  }
  if (self < 0) {
    return false;
  }
  const int64_t page = sysconf(_SC_PAGESIZE);
  const int64_t start = first / page * page;
  const size_t span =
      static_cast<size_t>(first + (static_cast<int64_t>(count) - 1) * stride - start) + length;
  void* base = mmap(nullptr, span, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(start));
  if (base == MAP_FAILED) {
    return false;
  }
  iovec ranges[hintsPerCall];
  for (size_t i = 0; i < count; ++i) {
    const int64_t at = first + static_cast<int64_t>(i) * stride;
    const int64_t pageStart = at / page * page; // madvise takes whole pages
    ranges[i].iov_base = static_cast<char*>(base) + (pageStart - start);
    ranges[i].iov_len = static_cast<size_t>(at - pageStart) + length;
  }
  const long advised = syscall(SYS_process_madvise, self, ranges, count, MADV_WILLNEED, 0);
  munmap(base, span);
  if (advised < 0) {
    close(self);
    self = -1; // a kernel that refused it once refuses it again
    return false;
  }
  return true;
#else
  (void)fd, (void)length, (void)first, (void)stride, (void)count;
  return false;
#endif
}

// Keeps the rows after `offset` asked for, up to a window ahead and never
// past `end`, the end of the last whole frame known.
void keepAhead(InputFile* file, size_t length, int64_t offset, int64_t stride, int64_t end) {
  if (stride <= 0) {
    return;
  }
  // The row being read is asked for first, so that the storage does not
  // answer the whole window before it.
  int64_t next = file->prefetchEnd > offset ? file->prefetchEnd : offset;
  const int64_t window = file->askCached ? lookAheadRows : remoteLookAheadRows;
  if (next - offset > window / 2 * stride) {
    return; // more than half the window is still ahead
  }
  const int64_t limit = offset + window * stride;
  const int64_t last = limit < end ? limit : end;
  while (next < last) {
    size_t count = 0;
    while (count < hintsPerCall && next + static_cast<int64_t>(count) * stride < last) {
      ++count;
    }
    if (!hintVector(fdOf(file->handle), length, next, stride, count)) {
      for (size_t i = 0; i < count; ++i) {
        posix_fadvise(fdOf(file->handle), next + static_cast<int64_t>(i) * stride, static_cast<off_t>(length),
                      POSIX_FADV_WILLNEED);
      }
    }
    next += static_cast<int64_t>(count) * stride;
  }
  file->prefetchEnd = next;
}

// Reads until `length` bytes or the end of the input: at `offset`, or from
// the current position when it is negative. Returns the bytes read, or -1.
int64_t readFully(int fd, unsigned char* bytes, size_t length, int64_t offset) {
  size_t done = 0;
  while (done < length) {
    const ssize_t got = offset < 0
                            ? read(fd, bytes + done, length - done)
                            : pread(fd, bytes + done, length - done, offset + static_cast<int64_t>(done));
    if (got < 0 && errno == EINTR) {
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

// Widens a pipe as far as the system lets anybody, so that its writer is
// woken a few times a frame instead of fifty; where it refuses, the pipe
// stays as it is.
void widenPipe(int fd) {
  int widest = 1 << 20;
  if (std::FILE* limit = std::fopen("/proc/sys/fs/pipe-max-size", "re")) {
    if (std::fscanf(limit, "%d", &widest) != 1) {
      widest = 1 << 20;
    }
    std::fclose(limit);
  }
  fcntl(fd, F_SETPIPE_SZ, widest);
}

// Passes `length` bytes of a pipe on to /dev/null inside the kernel. Returns
// the bytes passed, or -1 on a read error, or -2 where the pipe cannot be
// spliced and nothing was taken from it.
int64_t discard(InputFile* file, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t moved =
        splice(fdOf(file->handle), nullptr, file->discardFd, nullptr, length - done, SPLICE_F_MOVE);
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

int64_t readRowAt(InputFile* file, void* buffer, size_t length, int64_t offset, int64_t stride, int64_t end) {
  const int fd = fdOf(file->handle);
  auto* bytes = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  if (file->askCached) {
    // A cached row costs one call. Only a row that must come from storage
    // starts the look-ahead, so a warm run pays no hints.
    iovec part{bytes, length};
    const ssize_t got = preadv2(fd, &part, 1, offset, RWF_NOWAIT);
    if (got >= 0) {
      done = static_cast<size_t>(got);
      if (done == length || got == 0) {
        if (file->lookingAhead) {
          keepAhead(file, length, offset, stride, end);
        }
        return got;
      }
      file->lookingAhead = true;
    } else if (errno == EAGAIN) {
      file->lookingAhead = true;
    } else if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) {
      file->askCached = false; // this system cannot tell: reads will show it
    } else {
      return -1;
    }
  }
  if (file->lookingAhead) {
    keepAhead(file, length, offset, stride, end);
    const int64_t rest = readFully(fd, bytes + done, length - done, offset + static_cast<int64_t>(done));
    return rest < 0 ? -1 : static_cast<int64_t>(done) + rest;
  }
  // Taken for cached until reads prove slow: then the look-ahead starts.
  const int64_t start = nanoseconds();
  const int64_t got = readFully(fd, bytes, length, offset);
  const int64_t took = nanoseconds() - start;
  file->slowReads = took > 10 * slowReadNanoseconds ? 2
                    : took > slowReadNanoseconds    ? file->slowReads + 1
                                                    : 0;
  file->lookingAhead = file->slowReads >= 2;
  return got;
}

int64_t readStream(InputFile* file, void* buffer, size_t length, size_t kept) {
  const int fd = fdOf(file->handle);
  auto* bytes = static_cast<unsigned char*>(buffer);
  if (file->discardFd == -2) { // the first read finds out what the input is
    struct stat status {};
    file->discardFd = -1;
    if (fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode)) {
      widenPipe(fd);
      file->discardFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
  }
  if (file->discardFd < 0 || kept >= length) {
    return readFully(fd, bytes, length, -1);
  }
  const int64_t head = readFully(fd, bytes, kept, -1);
  if (head < static_cast<int64_t>(kept)) {
    return head; // the end of the input, or a read error
  }
  int64_t rest = discard(file, length - kept);
  if (rest == -2) { // a pipe that does not splice: its bytes are read instead
    close(file->discardFd);
    file->discardFd = -1;
    rest = readFully(fd, bytes + kept, length - kept, -1);
  }
  return rest < 0 ? -1 : head + rest;
}
