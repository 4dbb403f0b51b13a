// POSIX files: opening them with the refusals and locks that stand in for
// share modes, and writing, truncating and closing the output.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platformPosix.h"
#include "transfer.h"

namespace {

// One input and one output a run.
InputFile theInput;
OutputFile theOutput;

// POSIX opens have no share modes; advisory locks stand in for them between
// runs of this tool. Only stored files are locked: a device, FIFO or socket
// is shared by everybody (two runs may both write /dev/null, or meet at the
// two ends of one FIFO). Only a lock held elsewhere is a conflict: where the
// filesystem has no locks the run goes on.
bool lockWithoutWaiting(int fd, const struct stat& status, int operation) {
  return !S_ISREG(status.st_mode) || flock(fd, operation | LOCK_NB) == 0 || errno != EWOULDBLOCK;
}

// The disk a block device lies on and the sectors it covers, as Linux tells
// them in /sys/dev/block: a partition names its start, and its directory
// lies in its disk's. False where the system does not tell.
bool blockExtent(dev_t device, unsigned long long* disk, unsigned long long* start, unsigned long long* end) {
#ifndef __linux__
  (void)device, (void)disk, (void)start, (void)end;
  return false;
#else
  char path[96];
  const auto readNumber = [&path](const char* format, unsigned long long a, unsigned long long b,
                                  unsigned long long* number) {
    std::snprintf(path, sizeof path, format, a, b);
    std::FILE* file = std::fopen(path, "re");
    if (file == nullptr) {
      return false;
    }
    const bool read = std::fscanf(file, "%llu", number) == 1;
    std::fclose(file);
    return read;
  };
  const unsigned long long major = major(device);
  const unsigned long long minor = minor(device);
  unsigned long long sectors = 0;
  if (!readNumber("/sys/dev/block/%llu:%llu/size", major, minor, &sectors)) {
    return false;
  }
  *start = 0;
  *disk = static_cast<unsigned long long>(device);
  if (readNumber("/sys/dev/block/%llu:%llu/start", major, minor, start)) {
    // a partition: its disk is the directory it lies in
    unsigned long long diskMajor = 0;
    unsigned long long diskMinor = 0;
    std::snprintf(path, sizeof path, "/sys/dev/block/%llu:%llu/../dev", major, minor);
    std::FILE* file = std::fopen(path, "re");
    if (file == nullptr) {
      return false;
    }
    const bool read = std::fscanf(file, "%llu:%llu", &diskMajor, &diskMinor) == 2;
    std::fclose(file);
    if (!read) {
      return false;
    }
    *disk = static_cast<unsigned long long>(makedev(diskMajor, diskMinor));
  }
  *end = *start + sectors;
  return true;
#endif
}

// One file by whatever name: the same inode, two nodes of one block device,
// or a disk and a partition of it (either way round) that share sectors.
bool sameFile(const struct stat& a, const struct stat& b) {
  if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
    return true;
  }
  if (!S_ISBLK(a.st_mode) || !S_ISBLK(b.st_mode)) {
    return false;
  }
  if (a.st_rdev == b.st_rdev) {
    return true;
  }
  unsigned long long aDisk = 0, aStart = 0, aEnd = 0, bDisk = 0, bStart = 0, bEnd = 0;
  return blockExtent(a.st_rdev, &aDisk, &aStart, &aEnd) && blockExtent(b.st_rdev, &bDisk, &bStart, &bEnd) &&
         aDisk == bDisk && aStart < bEnd && bStart < aEnd;
}

// Flushes the data of a file to storage. Where fsync only reaches the
// disk's own cache (macOS), F_FULLFSYNC goes through it when the filesystem
// takes it.
bool flushToStorage(int fd) {
#if LUMA_HAVE_F_FULLFSYNC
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

} // namespace

OpenResult openInput(const char* fileName, InputFile** file) {
  const int fd = open(fileName, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    return openFailed;
  }
  struct stat status {};
  if (fstat(fd, &status) != 0 || S_ISDIR(status.st_mode) || !lockWithoutWaiting(fd, status, LOCK_SH)) {
    close(fd);
    return openFailed;
  }
  InputFile* const in = &theInput;
  *in = InputFile{};
  in->fd = fd;
  in->isStored = S_ISREG(status.st_mode);
  in->waits = waits(status);
#if LUMA_HAVE_PREADV2 || LUMA_HAVE_PREADV2_SYSCALL
  in->askCached = true;
#else
  in->askCached = false; // the timed rule decides
#endif
  in->discardFd = -1;
  if (in->isStored) {
    // Only a row of each frame is read: readahead would fetch the rest.
#if LUMA_HAVE_POSIX_FADVISE
    posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
#elif LUMA_HAVE_F_RDADVISE
    fcntl(fd, F_RDAHEAD, 0);
#endif
  }
  in->nonBlocking = in->waits && makeNonBlocking(fd, status);
  *file = in;
  return openDone;
}

bool inputIsStored(const InputFile* file) { return file->isStored; }

bool stopCutsShort(const InputFile* file) { return file->waits; }

int64_t inputSize(const InputFile* file) {
  struct stat status {};
  if (fstat(file->fd, &status) != 0) {
    file->error = errno;
    return -1;
  }
  return static_cast<int64_t>(status.st_size);
}

void openPrefetchHandles(InputFile* file) {
  file->handles[0] = file->fd;
  file->handleCount = 1;
#ifdef __linux__
  constexpr long fuseMagic = 0x65735546;
  struct statfs where {};
  struct stat first {};
  if (fstatfs(file->fd, &where) != 0 || where.f_type != fuseMagic || fstat(file->fd, &first) != 0) {
    return;
  }
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", file->fd);
  while (file->handleCount < prefetchHandles) {
    const int fd = open(self, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    struct stat again {};
    if (fd < 0) {
      return;
    }
    if (fstat(fd, &again) != 0 || again.st_dev != first.st_dev || again.st_ino != first.st_ino ||
        !lockWithoutWaiting(fd, again, LOCK_SH)) {
      close(fd);
      return;
    }
#if LUMA_HAVE_POSIX_FADVISE
    posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
#endif
    file->handles[file->handleCount++] = fd;
  }
#endif
}

void closeInput(InputFile* file) {
  if (file->discardFd >= 0) {
    close(file->discardFd);
  }
  for (int i = 1; i < file->handleCount; ++i) {
    close(file->handles[i]);
  }
  close(file->fd);
}

OpenResult openOutput(const char* fileName, const InputFile* input, OutputFile** file) {
  // Not truncated on open: it may turn out to be the input. Created only
  // where it is absent, so that a run that cannot start knows to remove it.
  constexpr int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY;
  bool created = true;
  int fd = open(fileName, flags | O_CREAT | O_EXCL, 0666);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = open(fileName, flags);
    if (fd < 0 && errno == ENOENT) {
      fd = open(fileName, flags | O_CREAT, 0666); // a link to a file yet to be made
    }
  }
  if (fd < 0) {
    return openFailed;
  }
  struct stat outStatus {};
  struct stat inStatus {};
  if (fstat(fd, &outStatus) != 0 || fstat(input->fd, &inStatus) != 0) {
    close(fd);
    return openFailed;
  }
  // Rows written into the file or pipe that receives the console text would
  // be interleaved with it (`luma-extract in out > out`, or
  // `luma-extract in /dev/stdout | consumer`). A terminal and the null device
  // take both without harm.
  struct stat consoleStatus {};
  const bool isConsoleFile = fstat(STDOUT_FILENO, &consoleStatus) == 0 &&
                             (S_ISREG(consoleStatus.st_mode) || S_ISFIFO(consoleStatus.st_mode) ||
                              S_ISSOCK(consoleStatus.st_mode)) &&
                             sameFile(outStatus, consoleStatus);
  if (sameFile(outStatus, inStatus) || isConsoleFile) {
    close(fd); // neither was created: both exist
    return openSameFile;
  }
  // The lock must be held before the caller truncates, so another run's file
  // is left as it is.
  if (!lockWithoutWaiting(fd, outStatus, LOCK_EX)) {
    close(fd);
    return openFailed;
  }
  OutputFile* const out = &theOutput;
  *out = OutputFile{};
  out->fd = fd;
  out->name = fileName;
  out->created = created;
  out->isStored = S_ISREG(outStatus.st_mode);
  out->isBlock = S_ISBLK(outStatus.st_mode);
  out->waits = waits(outStatus);
  out->nonBlocking = out->waits && makeNonBlocking(fd, outStatus);
  out->isPipe = S_ISFIFO(outStatus.st_mode);
#if LUMA_HAVE_F_SETPIPE_SZ
  out->pipeSize = out->isPipe ? fcntl(fd, F_GETPIPE_SZ) : -1;
#endif
  out->sizeFound = out->isStored ? static_cast<int64_t>(outStatus.st_size) : -1;
  *file = out;
  return openDone;
}

int64_t outputSizeFound(const OutputFile* file) { return file->sizeFound; }

// A pipe, FIFO, socket or character device: a stop ends its writes.
bool stopCutsShort(const OutputFile* file) { return file->waits; }

namespace {

// The most bytes of whole pieces of `unit` that a pipe or FIFO takes now
// without waiting, at least the pieces that fit in one atomic write (a
// write of up to PIPE_BUF bytes goes in whole or not at all).
size_t pipeRoom(const OutputFile* file, size_t unit) {
  const size_t atomic = PIPE_BUF / unit * unit > 0 ? PIPE_BUF / unit * unit : unit;
#if LUMA_HAVE_F_SETPIPE_SZ
  int queued = 0;
  if (file->pipeSize > 0 && ioctl(file->fd, FIONREAD, &queued) == 0) {
    // a page each may be part full at both ends
    const int64_t room = file->pipeSize - queued - 2 * 4096;
    if (room > static_cast<int64_t>(atomic)) {
      return static_cast<size_t>(room) / unit * unit;
    }
  }
#else
  (void)file;
#endif
  return atomic;
}

} // namespace

bool cutOutput(OutputFile* file, int64_t length) {
  return !file->isStored || ftruncate(file->fd, static_cast<off_t>(length)) == 0;
}

int64_t writeOnce(OutputFile* file, const void* buffer, size_t length, size_t unit, bool finishing) {
  const int64_t limit = finishing ? 1000000000 : -1;
  if (file->waits && !file->nonBlocking && !waitReady(file->fd, true, limit)) {
    // a descriptor that may block is written only when ready
    return finishing ? 0 : transferInterrupted;
  }
  if (file->isPipe || (file->waits && !file->nonBlocking)) {
    const size_t room = file->isPipe ? pipeRoom(file, unit) : PIPE_BUF;
    length = length < room ? length : room;
  }
  const ssize_t put = write(file->fd, buffer, length);
  if (put < 0) {
    file->error = errno; // an interrupted call that is retried too often fails with it
  } else if (put == 0 && length > 0) {
    file->error = ENOSPC; // a write that takes nothing
  }
  if (put < 0 && errno == EAGAIN && file->waits) {
    // full: wait for room, or for a stop
    return waitReady(file->fd, true, limit) || !finishing ? transferInterrupted : 0;
  }
  if (put < 0) {
    return errno == EINTR || errno == EAGAIN ? transferInterrupted : -1;
  }
  return put;
}

bool closeOutput(OutputFile* file) {
  // Space that runs out at write-back (a thin volume, an image on a full
  // disk, a loop device over either) shows only here: until then the rows
  // sit in the page cache, which block devices have as files do.
  const bool stored = !(file->isStored || file->isBlock) || flushToStorage(file->fd);
  if (!stored) {
    file->error = errno;
  }
  // Some filesystems report a failed write-back only at close. On Linux the
  // descriptor is gone after EINTR, and the data is not lost by it.
  const bool closed = close(file->fd) == 0 || errno == EINTR;
  if (!closed) {
    file->error = errno;
  }
  return stored && closed;
}

// A failure whose cause went unrecorded reads as a storage error.
const char* inputErrorText(const InputFile* file) {
  return std::strerror(file->error != 0 ? file->error : EIO);
}

const char* outputErrorText(const OutputFile* file) {
  return std::strerror(file->error != 0 ? file->error : EIO);
}

void abandonOutput(OutputFile* file) {
  // Removed only while the name still leads to the file the run made.
  struct stat opened {};
  struct stat named {};
  if (file->created && fstat(file->fd, &opened) == 0 && stat(file->name, &named) == 0 &&
      opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
    unlink(file->name);
  }
  close(file->fd);
}
