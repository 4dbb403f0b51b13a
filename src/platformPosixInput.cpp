// The POSIX input: opening it with the lock that stands in for a share mode,
// rows of a stored file by offset (asking the page cache first, prefetched
// once the file shows that it is not cached), and frames of pipes and
// devices in turn.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platformPosix.h"
#include "platformPosixSystem.h"
#include "remoteInput.h"
#include "transfer.h"

namespace {

InputFile theInput; // one input a run

// Where the systems keep their CA roots: Debian and its kin, Alpine and
// Arch; Fedora and RHEL; openSUSE; older RHEL; RHEL's extracted bundle;
// macOS and the BSDs.
const char* const certificateFiles[] = {"/etc/ssl/certs/ca-certificates.crt",
                                        "/etc/pki/tls/certs/ca-bundle.crt",
                                        "/etc/ssl/ca-bundle.pem",
                                        "/etc/pki/tls/cacert.pem",
                                        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
                                        "/etc/ssl/cert.pem",
                                        nullptr};

// An object named by URL is read by the remote engine; the layer keeps it
// as a stored file that only that engine reads.
OpenResult openObject(const char* fileName, InputFile** file) {
  InputFile* const in = &theInput;
  *in = InputFile{};
  in->fd = -1;
  in->discardFd = -1;
  in->isStored = true;
  const OpenResult result = openRemote(fileName, certificateFiles, &in->remote);
  if (result == openDone) {
    *file = in;
  }
  return result;
}

} // namespace

OpenResult openInput(const char* fileName, InputFile** file) {
  if (namesObject(fileName)) {
    return openObject(fileName, file);
  }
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
  in->askCached = true; // until the system says it cannot tell
  in->discardFd = -1;
  if (in->isStored) {
    adviseRandomReads(fd); // only a row of each frame is read: readahead would fetch the rest
    openPrefetchHandles(in);
  }
  in->nonBlocking = in->waits && makeNonBlocking(fd, status);
  *file = in;
  return openDone;
}

bool inputIsStored(const InputFile* file) { return file->isStored; }

bool stopCutsShort(const InputFile* file) { return file->waits; }

int64_t inputSize(const InputFile* file) {
  if (file->remote != nullptr) {
    return remoteSize(file->remote);
  }
  struct stat status {};
  if (fstat(file->fd, &status) != 0) {
    file->error = errno;
    return -1;
  }
  return static_cast<int64_t>(status.st_size);
}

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

namespace {

// What asking the page cache for a row found.
enum CacheSays {
  rowCached,    // the whole row (or the end of the file) came from the cache
  rowNotCached, // `*done` bytes came; the rest must come from storage
  cannotTell,   // the system cannot say, or the call was interrupted
  cacheFailed,  // a read error
};

// A cached row costs one call. Only a row that must come from storage
// starts the look-ahead, so a warm run pays for no prefetching.
CacheSays askCache(InputFile* file, unsigned char* bytes, size_t length, int64_t offset, size_t* done) {
  const ssize_t got = readIfCached(file->fd, bytes, length, offset);
  if (got >= 0) {
    *done = static_cast<size_t>(got);
    return *done == length || got == 0 ? rowCached : rowNotCached;
  }
  if (errno == EAGAIN) {
    return rowNotCached;
  }
  if (errno == EINTR) {
    return cannotTell; // the read that follows tries again, as long as reads may
  }
  if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL || errno == EPERM) {
    // This system cannot tell, or a sandbox forbids the call: reads will show it.
    file->askCached = false;
    return cannotTell;
  }
  file->error = errno;
  return cacheFailed;
}

} // namespace

int64_t readRowAt(InputFile* file, void* buffer, size_t length, RowPlace place) {
  if (file->remote != nullptr) {
    return readRemoteRow(file->remote, buffer, length, place);
  }
  auto* bytes = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  const CacheSays says = file->askCached ? askCache(file, bytes, length, place.offset, &done) : cannotTell;
  if (says == cacheFailed) {
    return -1;
  }
  if (says == rowNotCached) {
    file->ahead.active = true;
  }
  if (file->ahead.active) {
    prefetchRows(file, length, place);
  }
  if (says == rowCached) {
    return static_cast<int64_t>(done);
  }
  const int64_t rest = readTimed(file, &file->ahead, bytes + done, length - done,
                                 place.offset + static_cast<int64_t>(done), slowReadProof);
  return rest < 0 ? -1 : static_cast<int64_t>(done) + rest;
}

void streamInput(InputFile* file) {
  // pread leaves the position alone: a stream read starts at the beginning.
  file->isStored = false;
}

namespace {

// Passes up to `length` bytes of a pipe on to the null device inside the
// kernel. Returns the bytes passed (fewer at the end of the input, at a stop,
// or where the system refuses the call: the discard route is then closed and
// the caller reads the rest), or -1 on a read error.
int64_t discard(InputFile* file, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t moved = passOn(file->fd, file->discardFd, length - done);
    const int error = moved < 0 ? errno : 0;
    if (error == EAGAIN) {
      waitReady(file->fd, false, -1); // empty: wait for data, or for a stop
    }
    const bool again = error == EINTR || error == EAGAIN;
    if (again && stopRequested()) {
      break;
    }
    if (again) {
      continue;
    }
    if (error == EINVAL || error == ENOSYS || error == EPERM || error == EOPNOTSUPP) {
      close(file->discardFd); // a pipe that does not splice, or a sandbox that forbids it
      file->discardFd = -1;
      break;
    }
    if (moved < 0) {
      file->error = error;
      return -1;
    }
    if (moved == 0) {
      break;
    }
    done += static_cast<size_t>(moved);
  }
  return static_cast<int64_t>(done);
}

} // namespace

int64_t readStream(InputFile* file, void* buffer, size_t length, size_t kept) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  if (!file->streamChecked) { // the first read finds out what the input is
    file->streamChecked = true;
    struct stat status {};
    if (fstat(file->fd, &status) == 0 && S_ISFIFO(status.st_mode)) {
      // woken a few times a frame instead of fifty
      widenPipe(file->fd);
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
  // the system refused to pass bytes on: the rest of the frame is read instead
  const int64_t rest = readFully(file, bytes + done, length - done, -1);
  return rest < 0 ? -1 : static_cast<int64_t>(done) + rest;
}

void closeInput(InputFile* file) {
  if (file->remote != nullptr) {
    closeRemote(file->remote);
    return;
  }
  if (file->discardFd >= 0) {
    close(file->discardFd);
  }
  closePrefetchHandles(file);
  close(file->fd);
}

// A failure whose cause went unrecorded reads as a storage error.
const char* inputErrorText(const InputFile* file) {
  if (file->remote != nullptr) {
    return remoteErrorText(file->remote);
  }
  return std::strerror(file->error != 0 ? file->error : EIO);
}
