// POSIX files: opening them with the refusals and locks that stand in for
// share modes, and writing, truncating and closing the output.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

// One file by whatever name: the same inode, or two nodes of one block device.
bool sameFile(const struct stat& a, const struct stat& b) {
  return (a.st_dev == b.st_dev && a.st_ino == b.st_ino) ||
         (S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode) && a.st_rdev == b.st_rdev);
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
  in->askCached = true;
  in->discardFd = -1;
  if (in->isStored) {
    // Only a row of each frame is read: readahead would fetch the rest.
    posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  }
  *file = in;
  return openDone;
}

bool inputIsStored(const InputFile* file) { return file->isStored; }

int64_t inputSize(const InputFile* file) {
  struct stat status {};
  if (fstat(file->fd, &status) != 0) {
    return -1;
  }
  return static_cast<int64_t>(status.st_size);
}

void closeInput(InputFile* file) {
  if (file->discardFd >= 0) {
    close(file->discardFd);
  }
  close(file->fd);
}

OpenResult openOutput(const char* fileName, const InputFile* input, OutputFile** file) {
  // Not truncated on open: it may turn out to be the input.
  const int fd = open(fileName, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) {
    return openFailed;
  }
  struct stat outStatus {};
  struct stat inStatus {};
  if (fstat(fd, &outStatus) != 0 || fstat(input->fd, &inStatus) != 0) {
    close(fd);
    return openFailed;
  }
  // Rows written into the file that receives the console text would be
  // interleaved with it (`luma-extract in out > out`).
  struct stat consoleStatus {};
  const bool isConsoleFile = fstat(STDOUT_FILENO, &consoleStatus) == 0 && S_ISREG(consoleStatus.st_mode) &&
                             sameFile(outStatus, consoleStatus);
  if (sameFile(outStatus, inStatus) || isConsoleFile) {
    close(fd);
    return openSameFile;
  }
  // The lock must be held before the caller truncates, so another run's file
  // is left as it is.
  if (!lockWithoutWaiting(fd, outStatus, LOCK_EX)) {
    close(fd);
    return openFailed;
  }
  OutputFile* const out = &theOutput;
  out->fd = fd;
  out->isStored = S_ISREG(outStatus.st_mode);
  out->isBlock = S_ISBLK(outStatus.st_mode);
  out->sizeFound = out->isStored ? static_cast<int64_t>(outStatus.st_size) : -1;
  *file = out;
  return openDone;
}

int64_t outputSizeFound(const OutputFile* file) { return file->sizeFound; }

bool cutOutput(OutputFile* file, int64_t length) {
  return !file->isStored || ftruncate(file->fd, static_cast<off_t>(length)) == 0;
}

int64_t writeOnce(OutputFile* file, const void* buffer, size_t length) {
  const ssize_t put = write(file->fd, buffer, length);
  if (put < 0) {
    return errno == EINTR ? transferInterrupted : -1;
  }
  return put;
}

bool closeOutput(OutputFile* file) {
  // Space that runs out at write-back (a thin volume, an image on a full
  // disk) shows only here: until then the rows sit in the page cache.
  const bool stored = !file->isStored || fdatasync(file->fd) == 0;
  // Some filesystems report a failed write-back only at close. On Linux the
  // descriptor is gone after EINTR, and the data is not lost by it.
  const bool closed = close(file->fd) == 0 || errno == EINTR;
  return stored && closed;
}

void abandonOutput(OutputFile* file) { close(file->fd); }
