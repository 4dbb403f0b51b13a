// The calls beyond plain POSIX, each behind the check that CMake made for it
// (lumaConfig.h defines every LUMA_HAVE_* as 0 or 1), and Linux's own files.
#include "platformPosixSystem.h"

#include "lumaConfig.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/uio.h>
#include <unistd.h>
#if LUMA_HAVE_PROCESS_MADVISE || LUMA_HAVE_PREADV2_SYSCALL
#include <sys/syscall.h>
#endif
#ifdef __linux__
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>

bool lockWithoutWaiting(int fd, const struct stat& status, int operation) {
  return !S_ISREG(status.st_mode) || flock(fd, operation | LOCK_NB) == 0 || errno != EWOULDBLOCK;
}

void adviseRandomReads(int fd) {
#if LUMA_HAVE_POSIX_FADVISE
  posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
#elif LUMA_HAVE_F_RDAHEAD_RDADVISE
  fcntl(fd, F_RDAHEAD, 0);
#else
  (void)fd;
#endif
}

void adviseWillNeed(int fd, int64_t offset, size_t length) {
#if LUMA_HAVE_POSIX_FADVISE
  posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_WILLNEED);
#elif LUMA_HAVE_F_RDAHEAD_RDADVISE
  radvisory advice{};
  advice.ra_offset = static_cast<off_t>(offset);
  advice.ra_count = static_cast<int>(length);
  fcntl(fd, F_RDADVISE, &advice);
#else
  (void)fd, (void)offset, (void)length;
#endif
}

bool adviseRanges(int fd, size_t length, int64_t first, int64_t stride, size_t count) {
#if LUMA_HAVE_PROCESS_MADVISE
  static int self = -2; // a descriptor for this process, made once
  if (self == -2) {
    self = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
  }
  if (self < 0 || count == 0 || count > maxAdvisedRanges) {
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
  iovec ranges[maxAdvisedRanges];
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

ssize_t readIfCached(int fd, void* buffer, size_t length, int64_t offset) {
#if LUMA_HAVE_PREADV2
  iovec part{buffer, length};
  return preadv2(fd, &part, 1, offset, RWF_NOWAIT);
#elif LUMA_HAVE_PREADV2_SYSCALL
  // Where the C library has no wrapper (musl), the kernel's call is made
  // directly, with the offset split as the kernel takes it.
  constexpr int noWait = 0x00000008; // RWF_NOWAIT, as the kernel defines it
  iovec part{buffer, length};
  return syscall(SYS_preadv2, fd, &part, 1, static_cast<long>(offset),
                 static_cast<long>(static_cast<uint64_t>(offset) >> 32), noWait);
#else
  (void)fd, (void)buffer, (void)length, (void)offset;
  errno = ENOSYS;
  return -1;
#endif
}

int pipeCapacity(int fd) {
#if LUMA_HAVE_PIPE_SIZE
  const int size = fcntl(fd, F_GETPIPE_SZ);
  return size > 0 ? size : 0;
#else
  (void)fd;
  return 0;
#endif
}

void widenPipe(int fd) {
#if LUMA_HAVE_PIPE_SIZE
  int widest = 1 << 20;
  if (std::FILE* limit = std::fopen("/proc/sys/fs/pipe-max-size", "re")) {
    if (std::fscanf(limit, "%d", &widest) != 1) {
      widest = 1 << 20;
    }
    std::fclose(limit);
  }
  fcntl(fd, F_SETPIPE_SZ, widest); // where it refuses, the pipe stays as it is
#else
  (void)fd;
#endif
}

int openNullDevice() {
#if LUMA_HAVE_SPLICE
  const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC | O_NOCTTY);
  struct stat status {};
  if (fd >= 0 && (fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode) || status.st_rdev != makedev(1, 3))) {
    close(fd);
    return -1;
  }
  return fd;
#else
  return -1;
#endif
}

ssize_t passOn(int from, int to, size_t length) {
#if LUMA_HAVE_SPLICE
  return splice(from, nullptr, to, nullptr, length, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
#else
  (void)from, (void)to, (void)length;
  errno = ENOSYS;
  return -1;
#endif
}

int waitForDescriptor(int fd, bool forWriting, const struct timespec* timeout, const sigset_t* mask) {
  pollfd one{fd, static_cast<short>(forWriting ? POLLOUT : POLLIN), 0};
#if LUMA_HAVE_PPOLL
  return ppoll(&one, 1, timeout, mask);
#else
  if (fd < FD_SETSIZE) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    return pselect(fd + 1, forWriting ? nullptr : &set, forWriting ? &set : nullptr, nullptr, timeout, mask);
  }
  // pselect cannot name so high a descriptor: poll in slices of 10 ms with
  // the mask set around it, so that a signal that came before is seen
  // within a slice.
  constexpr long sliceNanoseconds = 10000000;
  const bool sliced = timeout == nullptr || timeout->tv_sec > 0 || timeout->tv_nsec > sliceNanoseconds;
  const int milliseconds = sliced ? 10 : static_cast<int>((timeout->tv_nsec + 999999) / 1000000);
  sigset_t before;
  sigprocmask(SIG_SETMASK, mask, &before);
  const int found = poll(&one, 1, milliseconds);
  const int pollError = errno;
  sigprocmask(SIG_SETMASK, &before, nullptr);
  errno = found == 0 && sliced ? EINTR : pollError;
  return found == 0 && sliced ? -1 : found;
#endif
}

bool closeDescriptor(int fd) {
#ifdef __linux__
  // On Linux the descriptor is gone after EINTR; a flushed file's data is
  // not lost by it.
  return close(fd) == 0 || errno == EINTR;
#else
  // Elsewhere POSIX leaves an interrupted close's descriptor in doubt: not
  // counted as closed.
  return close(fd) == 0;
#endif
}

bool flushToStorage(int fd) {
#if LUMA_HAVE_F_FULLFSYNC
  // Where fsync only reaches the disk's own cache (macOS), F_FULLFSYNC goes
  // through it when the filesystem takes it.
  if (fcntl(fd, F_FULLFSYNC) == 0) {
    return true;
  }
#endif
#if LUMA_HAVE_FDATASYNC
  return fdatasync(fd) == 0;
#else
  return fsync(fd) == 0;
#endif
}

#ifdef __linux__

namespace {

// FUSE clients known to serve each open file's reads one after another,
// by the filesystem type their mounts show.
constexpr const char* fileByFileClients[] = {"fuse.rclone"};

// The filesystem type of the mount that device `device` is, as
// /proc/self/mountinfo names it ("fuse.rclone"), into `type` (longer
// types are cut, and match no client).
bool mountType(dev_t device, char (&type)[32]) {
  std::FILE* mounts = std::fopen("/proc/self/mountinfo", "re");
  if (mounts == nullptr) {
    return false;
  }
  char line[4096];
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, " %u:%u ", major(device), minor(device));
  bool found = false;
  while (!found && std::fgets(line, sizeof line, mounts) != nullptr) {
    const char* const ids = std::strstr(line, wanted);
    const char* const dash = std::strstr(line, " - ");
    if (ids != nullptr && dash != nullptr && ids < dash) {
      found = std::sscanf(dash + 3, "%31s", type) == 1;
    }
  }
  std::fclose(mounts);
  return found;
}

} // namespace

bool readsFileByFile(int fd) {
  constexpr long fuseMagic = 0x65735546;
  struct statfs where {};
  struct stat status {};
  char type[32];
  if (fstatfs(fd, &where) != 0 || where.f_type != fuseMagic || fstat(fd, &status) != 0 ||
      !mountType(status.st_dev, type)) {
    return false;
  }
  for (const char* client : fileByFileClients) {
    if (std::strcmp(type, client) == 0) {
      return true;
    }
  }
  return false;
}

int openAgain(int fd) {
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  return open(self, O_RDONLY | O_CLOEXEC | O_NOCTTY);
}

namespace {

bool readNumbers(const char* path, const char* format, unsigned long long* a, unsigned long long* b) {
  std::FILE* file = std::fopen(path, "re");
  if (file == nullptr) {
    return false;
  }
  const int wanted = b == nullptr ? 1 : 2;
  const bool read = std::fscanf(file, format, a, b) == wanted;
  std::fclose(file);
  return read;
}

} // namespace

// As Linux tells them in /sys/dev/block: a partition names its start, and
// its directory lies in its disk's.
bool blockExtent(dev_t device, unsigned long long* disk, unsigned long long* start, unsigned long long* end) {
  char path[96];
  const unsigned long long major = major(device);
  const unsigned long long minor = minor(device);
  unsigned long long sectors = 0;
  std::snprintf(path, sizeof path, "/sys/dev/block/%llu:%llu/size", major, minor);
  if (!readNumbers(path, "%llu", &sectors, nullptr)) {
    return false;
  }
  *start = 0;
  *disk = static_cast<unsigned long long>(device);
  std::snprintf(path, sizeof path, "/sys/dev/block/%llu:%llu/start", major, minor);
  if (readNumbers(path, "%llu", start, nullptr)) {
    // a partition: its disk is the directory it lies in
    unsigned long long diskMajor = 0;
    unsigned long long diskMinor = 0;
    std::snprintf(path, sizeof path, "/sys/dev/block/%llu:%llu/../dev", major, minor);
    if (!readNumbers(path, "%llu:%llu", &diskMajor, &diskMinor)) {
      return false;
    }
    *disk = static_cast<unsigned long long>(makedev(diskMajor, diskMinor));
  }
  *end = *start + sectors;
  return true;
}

// Linux opens even /dev/stdin and /dev/fd/N anew.
bool mayShareStandardFile(const struct stat&) { return false; }

#else

bool readsFileByFile(int) { return false; }

int openAgain(int) { return -1; }

bool blockExtent(dev_t, unsigned long long*, unsigned long long*, unsigned long long*) { return false; }

bool mayShareStandardFile(const struct stat& status) {
  for (int fd = 0; fd < 3; ++fd) {
    struct stat standard {};
    if (fstat(fd, &standard) == 0 && standard.st_dev == status.st_dev && standard.st_ino == status.st_ino) {
      return true;
    }
  }
  return false;
}

#endif
