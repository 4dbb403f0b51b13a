// POSIX side of the platform layer, and the process's start-up.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "lumaExtract.h"
#include "platform.h"

namespace {

// How many rows ahead of a row missing from the page cache are asked for, so
// that a cold file keeps the storage busy with many small reads at once.
constexpr int64_t prefetchRows = 64;

int fdOf(intptr_t handle) { return static_cast<int>(handle); }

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

// Asks for the rows after `offset` that have not been asked for yet.
void prefetchAhead(InputFile* file, size_t length, int64_t offset, int64_t stride, int64_t end) {
  if (stride <= 0) {
    return;
  }
  const int64_t ahead = offset + prefetchRows * stride;
  const int64_t last = ahead < end ? ahead : end;
  int64_t next = file->prefetchEnd > offset ? file->prefetchEnd : offset + stride;
  for (; next + static_cast<int64_t>(length) <= last; next += stride) {
    posix_fadvise(fdOf(file->handle), next, static_cast<off_t>(length), POSIX_FADV_WILLNEED);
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

} // namespace

OpenResult openInput(const char* fileName, InputFile* file) {
  const int fd = open(fileName, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    return openFailed;
  }
  struct stat status {};
  if (fstat(fd, &status) != 0 || S_ISDIR(status.st_mode) || !lockWithoutWaiting(fd, status, LOCK_SH)) {
    close(fd);
    return openFailed;
  }
  file->handle = fd;
  file->isRegular = S_ISREG(status.st_mode);
  file->prefetchEnd = 0;
  file->askCached = true;
  file->streamOffset = -1; // read() keeps its own position: pread does not move it
  if (file->isRegular) {
    // Only a row of each frame is read: readahead would fetch the rest.
    posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  }
  return openDone;
}

OpenResult openOutput(const char* fileName, const InputFile* input, OutputFile* file) {
  // Not truncated on open: it may turn out to be the input.
  const int fd = open(fileName, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) {
    return openFailed;
  }
  struct stat outStatus {};
  struct stat inStatus {};
  if (fstat(fd, &outStatus) != 0 || fstat(fdOf(input->handle), &inStatus) != 0) {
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
  file->handle = fd;
  file->isRegular = S_ISREG(outStatus.st_mode);
  file->sizeBefore = file->isRegular ? static_cast<int64_t>(outStatus.st_size) : 0;
  return openDone;
}

bool cutOutput(OutputFile* file, int64_t length) {
  return !file->isRegular || ftruncate(fdOf(file->handle), static_cast<off_t>(length)) == 0;
}

int64_t inputSize(const InputFile* file) {
  struct stat status {};
  if (fstat(fdOf(file->handle), &status) != 0) {
    return -1;
  }
  return static_cast<int64_t>(status.st_size);
}

int64_t readRowAt(InputFile* file, void* buffer, size_t length, int64_t offset, int64_t stride, int64_t end) {
  const int fd = fdOf(file->handle);
  auto* bytes = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  if (file->askCached) {
    // A cached row costs one call. Only a row that must come from storage
    // starts the rows after it on their way, so a warm run pays no hints.
    iovec part{bytes, length};
    const ssize_t got = preadv2(fd, &part, 1, offset, RWF_NOWAIT);
    if (got >= 0) {
      done = static_cast<size_t>(got);
      if (done == length || got == 0) {
        return got;
      }
    } else if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) {
      file->askCached = false; // this system cannot tell: hint every row ahead
    } else if (errno != EAGAIN) {
      return -1;
    }
  }
  prefetchAhead(file, length, offset, stride, end);
  const int64_t rest = readFully(fd, bytes + done, length - done, offset + static_cast<int64_t>(done));
  return rest < 0 ? -1 : static_cast<int64_t>(done) + rest;
}

int64_t readStream(InputFile* file, void* buffer, size_t length) {
  return readFully(fdOf(file->handle), static_cast<unsigned char*>(buffer), length, -1);
}

void closeInput(InputFile* file) { close(fdOf(file->handle)); }

size_t writeAll(OutputFile* file, const void* buffer, size_t length) {
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  size_t done = 0;
  while (done < length) {
    const ssize_t put = write(fdOf(file->handle), bytes + done, length - done);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      break; // a write that takes nothing is a full disk
    }
    done += static_cast<size_t>(put);
  }
  return done;
}

bool closeOutput(OutputFile* file) {
  const int fd = fdOf(file->handle);
  // Space that runs out at write-back (a thin volume, an image on a full
  // disk) shows only here: until then the rows sit in the page cache.
  const bool stored = !file->isRegular || fdatasync(fd) == 0;
  // Some filesystems report a failed write-back only at close. On Linux the
  // descriptor is gone after EINTR, and the data is not lost by it.
  const bool closed = close(fd) == 0 || errno == EINTR;
  return stored && closed;
}

const char* shownName(const char* fileName) { return fileName; }

bool consoleIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

int64_t monotonicMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int main(int argc, char** argv) {
  // A console that went away must not end the run: writes to it then fail
  // quietly, and a closed output pipe shows as a write error. A file-size
  // limit (ulimit -f) likewise fails the write that passes it, like a full
  // disk, instead of killing the run.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  // Keep the standard descriptors taken, so that neither file opened later
  // becomes standard output and receives the console text.
  for (int fd = 0; fd < 3; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) < 0) {
      return exitUsageOrInput;
    }
  }
  return lumaExtract(argc, argv);
}
