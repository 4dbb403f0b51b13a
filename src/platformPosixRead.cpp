// POSIX reading: rows of a stored file by offset, prefetched once the file
// shows that it is not cached, and frames of pipes and devices in turn.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#if LUMA_HAVE_PROCESS_MADVISE
#include <sys/mman.h>
#include <sys/syscall.h>
#endif
#if LUMA_HAVE_PREADV2 || LUMA_HAVE_PREADV2_SYSCALL || LUMA_HAVE_PROCESS_MADVISE
#include <sys/uio.h>
#endif
#if LUMA_HAVE_PREADV2_SYSCALL
#include <sys/syscall.h>
#endif
#include <unistd.h>
#ifdef __linux__
#include <sys/sysmacros.h>
#endif

#include <cerrno>
#include <cstdio>

#include "platformPosix.h"
#include "transfer.h"

namespace {

#if LUMA_HAVE_PREADV2 || LUMA_HAVE_PREADV2_SYSCALL
// Reads only what the page cache holds: EAGAIN where the row must come from
// storage. Where the C library has no wrapper (musl), the kernel's call is
// made directly, with the offset split as the kernel takes it.
ssize_t readIfCached(int fd, iovec* part, int64_t offset) {
#if LUMA_HAVE_PREADV2
  return preadv2(fd, part, 1, offset, RWF_NOWAIT);
#else
  constexpr int noWait = 0x00000008; // RWF_NOWAIT, as the kernel defines it
  return syscall(SYS_preadv2, fd, part, 1, static_cast<long>(offset),
                 static_cast<long>(static_cast<uint64_t>(offset) >> 32), noWait);
#endif
}
#endif

// Asks the system to start fetching `length` bytes at `offset`, where it
// has a way; it is a hint only, and nothing is lost without it.
void prefetch(int fd, int64_t offset, size_t length) {
#if LUMA_HAVE_POSIX_FADVISE
  posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_WILLNEED);
#elif LUMA_HAVE_F_RDADVISE
  radvisory advice{};
  advice.ra_offset = static_cast<off_t>(offset);
  advice.ra_count = static_cast<int>(length);
  fcntl(fd, F_RDADVISE, &advice);
#else
  (void)fd, (void)offset, (void)length;
#endif
}

// Rows asked for in one call. On storage that takes few reads at once (a
// FUSE connection may take one), a call blocks until all but the last few
// of its rows are on their way, and no signal ends it: a stop waits for
// the call it comes in, so a call asks for no more rows than such storage
// fetches in a few tenths of a second.
constexpr int64_t rowsPerCall = 16;

#if LUMA_HAVE_PROCESS_MADVISE

// Asks for the rows at `first`, `first + stride`, ... (`count` of them) in
// one call: a read-only mapping of their span, advised through the vector
// form of madvise, which is faster cold than a posix_fadvise a row on
// disks and disk images. False where it cannot be done (a kernel before
// 5.10 or one that wants CAP_SYS_NICE, a tight address-space limit), and
// nothing was asked for.
bool prefetchVector(int fd, size_t length, int64_t first, int64_t stride, size_t count) {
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
  iovec ranges[rowsPerCall];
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
}
#endif

// Asks for the rows the look-ahead says are due before the row at `offset`.
void prefetchRows(InputFile* file, size_t length, RowPlace place) {
  int64_t first = 0;
  int64_t last = 0;
  const int64_t window = file->askCached ? lookAheadRows : remoteLookAheadRows;
  if (!rowsToPrefetch(&file->ahead, place, window, &first, &last)) {
    return;
  }
  const int64_t stride = place.stride;
#if LUMA_HAVE_PROCESS_MADVISE
  bool vectorFailed = false;
#endif
  if (file->handleCount == 0) {
    openPrefetchHandles(file);
  }
  // Between calls a stop is seen: the rest of the window is not asked for.
  while (first < last && !stopRequested()) {
    int64_t count = 0;
    while (count < rowsPerCall && first + count * stride < last) {
      ++count;
    }
#if LUMA_HAVE_PROCESS_MADVISE
    if (file->handleCount == 1 && !vectorFailed) {
      if (prefetchVector(file->fd, length, first, stride, static_cast<size_t>(count))) {
        first += count * stride;
        continue;
      }
      vectorFailed = true; // the rest one by one
    }
#endif
    // Each row through the next handle, where there are more. The connection
    // takes only so many reads at once: a call's rows through one handle
    // would fill them all with reads that its filesystem then serves one
    // after another.
    for (int64_t i = 0; i < count; ++i, first += stride) {
      prefetch(file->handles[file->nextHandle], first, length);
      file->nextHandle = (file->nextHandle + 1) % file->handleCount;
    }
  }
}

// Enlarges a pipe as far as the system lets anybody, so that its writer is
// woken a few times a frame instead of fifty; where it refuses, the pipe
// stays as it is.
void enlargePipe(int fd) {
#if LUMA_HAVE_F_SETPIPE_SZ
  int widest = 1 << 20;
  if (std::FILE* limit = std::fopen("/proc/sys/fs/pipe-max-size", "re")) {
    if (std::fscanf(limit, "%d", &widest) != 1) {
      widest = 1 << 20;
    }
    std::fclose(limit);
  }
  fcntl(fd, F_SETPIPE_SZ, widest);
#else
  (void)fd;
#endif
}

#if LUMA_HAVE_SPLICE
// Opens the null device for the bytes of a pipe that are not kept, where it
// is the system's own: in a container /dev/null may be a plain file, which
// would fill with video. -1 where it is not, and the bytes are read instead.
int openNullDevice() {
  const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC | O_NOCTTY);
  struct stat status {};
  if (fd >= 0 && (fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode) || status.st_rdev != makedev(1, 3))) {
    close(fd);
    return -1;
  }
  return fd;
}

// Passes up to `length` bytes of a pipe on to the null device inside the
// kernel. Returns the bytes passed (fewer at the end of the input, at a stop,
// or where the system refuses the call: the discard route is then closed and
// the caller reads the rest), or -1 on a read error.
int64_t discard(InputFile* file, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t moved =
        splice(file->fd, nullptr, file->discardFd, nullptr, length - done, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (moved < 0 && (errno == EINTR || errno == EAGAIN)) {
      if (errno == EAGAIN) {
        waitReady(file->fd, false, -1);
      }
      if (stopRequested()) {
        break;
      }
      continue;
    }
    if (moved < 0 && (errno == EINVAL || errno == ENOSYS || errno == EPERM || errno == EOPNOTSUPP)) {
      close(file->discardFd); // a pipe that does not splice, or a sandbox that forbids it
      file->discardFd = -1;
      break;
    }
    if (moved < 0) {
      file->error = errno;
      return -1;
    }
    if (moved == 0) {
      break;
    }
    done += static_cast<size_t>(moved);
  }
  return static_cast<int64_t>(done);
}
#else
// Without splice every byte of a pipe is read.
int openNullDevice() { return -1; }

int64_t discard(InputFile*, size_t) { return -1; }
#endif

} // namespace

int64_t readOnce(InputFile* file, void* buffer, size_t length, int64_t offset) {
  // A descriptor that may block is read only once it is ready.
  if (file->waits && !file->nonBlocking && !waitReady(file->fd, false, -1)) {
    return transferInterrupted;
  }
  const ssize_t got = offset < 0 ? read(file->fd, buffer, length) : pread(file->fd, buffer, length, offset);
  if (got < 0) {
    file->error = errno; // an interrupted call that is retried too often fails with it
  }
  if (got < 0 && errno == EAGAIN && file->waits) {
    waitReady(file->fd, false, -1); // empty: wait for data, or for a stop
    return transferInterrupted;
  }
  if (got < 0) {
    return file->error == EINTR || file->error == EAGAIN ? transferInterrupted : -1;
  }
  return got;
}

int64_t readRowAt(InputFile* file, void* buffer, size_t length, RowPlace place) {
  const int64_t offset = place.offset;
  auto* bytes = static_cast<unsigned char*>(buffer);
  size_t done = 0;
#if LUMA_HAVE_PREADV2 || LUMA_HAVE_PREADV2_SYSCALL
  if (file->askCached) {
    // A cached row costs one call. Only a row that must come from storage
    // starts the look-ahead, so a warm run pays for no prefetching.
    iovec part{bytes, length};
    const ssize_t got = readIfCached(file->fd, &part, offset);
    if (got >= 0) {
      done = static_cast<size_t>(got);
      if (done == length || got == 0) {
        if (file->ahead.active) {
          prefetchRows(file, length, place);
        }
        return got;
      }
      file->ahead.active = true;
    } else if (errno == EAGAIN) {
      file->ahead.active = true;
    } else if (errno == EINTR) {
      // the read below tries again, as long as reads may
    } else if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL || errno == EPERM) {
      // This system cannot tell, or a sandbox forbids the call: reads will show it.
      file->askCached = false;
    } else {
      file->error = errno;
      return -1;
    }
  }
#endif
  if (file->ahead.active) {
    prefetchRows(file, length, place);
    const int64_t rest = readFully(file, bytes + done, length - done, offset + static_cast<int64_t>(done));
    return rest < 0 ? -1 : static_cast<int64_t>(done) + rest;
  }
  // Taken for cached until reads prove slow: then the look-ahead starts.
  const int64_t start = monotonicNanoseconds();
  const int64_t got = readFully(file, bytes, length, offset);
  timeRead(&file->ahead, monotonicNanoseconds() - start, 2);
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
      file->discardFd = openNullDevice();
    }
  }
  if (file->discardFd < 0 || kept >= length) {
    return readFully(file, bytes, length, -1);
  }
  const int64_t head = readFully(file, bytes, kept, -1);
  if (head < static_cast<int64_t>(kept)) {
    return head; // the end of the input, or a read error
  }
  const int64_t passed = discard(file, length - kept);
  if (passed < 0) {
    return -1;
  }
  const size_t done = kept + static_cast<size_t>(passed);
  if (done == length || file->discardFd >= 0 || stopRequested()) {
    return static_cast<int64_t>(done); // whole, or the end of the input
  }
  // the system refused to splice: the rest of the frame is read instead
  const int64_t rest = readFully(file, bytes + done, length - done, -1);
  return rest < 0 ? -1 : static_cast<int64_t>(done) + rest;
}
