// The POSIX output: opening it with the refusals and the lock that stand in
// for share modes, writing whole rows to pipes, truncating, flushing and
// closing it, and removing a file the run created but could not start on.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platformPosix.h"
#include "platformPosixSystem.h"
#include "transfer.h"

namespace {

OutputFile theOutput; // one output a run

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

// Rows written into the file or pipe that receives the console text would
// be interleaved with it (`luma-extract in out > out`, or
// `luma-extract in /dev/stdout | consumer`). A terminal and the null device
// take both without harm.
bool isConsoleFile(const struct stat& status) {
  struct stat console {};
  return fstat(STDOUT_FILENO, &console) == 0 &&
         (S_ISREG(console.st_mode) || S_ISFIFO(console.st_mode) || S_ISSOCK(console.st_mode)) &&
         sameFile(status, console);
}

// Opens without truncating: the file may turn out to be the input. Created
// only where it is absent, so that a run that cannot start knows to remove it.
int openUntruncated(const char* fileName, bool* created) {
  constexpr int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY;
  *created = true;
  int fd = open(fileName, flags | O_CREAT | O_EXCL, 0666);
  if (fd < 0 && errno == EEXIST) {
    *created = false;
    fd = open(fileName, flags);
    if (fd < 0 && errno == ENOENT) {
      fd = open(fileName, flags | O_CREAT, 0666); // a link to a file yet to be made, which this makes
      *created = fd >= 0;
    }
  }
  return fd;
}

} // namespace

OpenResult openOutput(const char* fileName, const InputFile* input, OutputFile** file) {
  bool created = false;
  const int fd = openUntruncated(fileName, &created);
  if (fd < 0) {
    return openFailed;
  }
  struct stat outStatus {};
  struct stat inStatus {};
  // an object named by URL is no file here: the output cannot be it
  if (fstat(fd, &outStatus) != 0 || (input->fd >= 0 && fstat(input->fd, &inStatus) != 0)) {
    close(fd);
    return openFailed;
  }
  if ((input->fd >= 0 && sameFile(outStatus, inStatus)) || isConsoleFile(outStatus)) {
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
  out->nothingWritten = true;
  out->created = created;
  out->isStored = S_ISREG(outStatus.st_mode);
  out->isBlock = S_ISBLK(outStatus.st_mode);
  out->waits = waits(outStatus);
  out->nonBlocking = out->waits && makeNonBlocking(fd, outStatus);
  out->isPipe = S_ISFIFO(outStatus.st_mode);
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
  // Asked each time: the reader may have resized the pipe since.
  const int capacity = pipeCapacity(file->fd);
  int queued = 0;
  if (capacity > 0 && ioctl(file->fd, FIONREAD, &queued) == 0) {
    // a page each may be part full at both ends
    const int64_t room = capacity - queued - 2 * 4096;
    if (room > static_cast<int64_t>(atomic)) {
      return static_cast<size_t>(room) / unit * unit;
    }
  }
  return atomic;
}

} // namespace

bool cutOutput(OutputFile* file, int64_t length) {
  // A file the open made is empty: it has nothing to cut before the run.
  const bool nothingToCut = !file->isStored || (file->created && length == 0 && file->nothingWritten);
  if (nothingToCut || ftruncate(file->fd, static_cast<off_t>(length)) == 0) {
    return true;
  }
  file->error = errno;
  return false;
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
  file->nothingWritten = false;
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
  markFlush(true);
  const bool stored = !(file->isStored || file->isBlock) || flushToStorage(file->fd);
  if (!stored) {
    file->error = errno;
  }
  // Some filesystems report a failed write-back only at close.
  const bool closed = closeDescriptor(file->fd);
  if (!closed) {
    file->error = errno;
  }
  markFlush(false);
  return stored && closed;
}

const char* outputErrorText(const OutputFile* file) {
  return std::strerror(file->error != 0 ? file->error : EIO);
}

// A run that cannot start never made the file it abandons: one that the
// open made is empty and has nothing to cut, so only a refusal of a file
// that was there before comes here. Nothing is removed by name, which might
// by then lead to another program's file.
void abandonOutput(OutputFile* file) { close(file->fd); }
