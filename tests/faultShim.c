/* Preloaded into the tool by the tests to make faults happen on cue:
 *   FAULT_FILE        the input file the faults below apply to (its path)
 *   FAULT_READ_AT     reads of FAULT_FILE that reach this byte offset fail with EIO
 *   FAULT_CHANGE_AT   the first read of FAULT_FILE at or past this offset first
 *   FAULT_CHANGE_TO   makes FAULT_FILE hold the bytes of this file (same inode),
 *                     so the input grows or shrinks under the running tool
 *   FAULT_HIDE_SIZE   fstat shows FAULT_FILE with a size of 0, as /proc files do
 *   FAULT_CLOSE_FILE  closing this file (its path) fails with EIO after closing it,
 *                     as a network filesystem reports a failed write-back
 *   FAULT_SYNC_FILE   flushing this file to storage (fsync, fdatasync) fails with EIO
 *   FAULT_NO_LOCKS    flock always succeeds, as on a filesystem without locks
 *   FAULT_PREADV2_ERRNO  preadv2 fails with this error number, as in a sandbox or on NFS
 *   FAULT_SPLICE_ERRNO   splice fails with this error number
 *   FAULT_INTERRUPT   every other read, write and splice (but the console's) fails with
 *                     EINTR (or FAULT_INTERRUPT_ERRNO, such as EAGAIN), and the others
 *                     move at most half of what was asked
 *   FAULT_WRITE_ZERO  every write to this file (its path) takes nothing: it returns 0
 *   FAULT_STOP_BEFORE_WAIT  the first wait on a descriptor other than the console's
 *                     (ppoll, pselect) raises SIGTERM just before it starts, when the
 *                     tool blocks the stop signals for the wait
 *   FAULT_SLOW_WRITE  the first write to this file (its path) first creates the file
 *                     PATH.held, then takes two seconds
 *   FAULT_NO_PREFETCH  every way to prefetch FAULT_FILE fails: mapping it (ENOMEM),
 *                     madvise and posix_fadvise (EINVAL)
 *   FAULT_SLOW_SYNC   flushing a file to storage first creates the file this names,
 *                     then takes two seconds, so that a test can signal the tool then
 *   FAULT_SYNC_HOLDS  with FAULT_SLOW_SYNC, every signal is held until the flush is
 *                     done, as the kernel holds them during a real flush
 *   FAULT_SLOW_FIRST_READ  the first read of FAULT_FILE takes this many microseconds
 *                     more, as a network's round trip
 *   FAULT_NO_MAP      mapping FAULT_FILE fails (ENOMEM), as under a tight address-space
 *                     limit: hints of one range each still work
 *   FAULT_HINT_LOG    each prefetch hint of FAULT_FILE (posix_fadvise, or madvise or a
 *                     process_madvise through syscall of a mapping of it, with WILLNEED)
 *                     adds a line to the file this names
 *   FAULT_SLOW_READS  the first this many reads of FAULT_FILE past its first frame each
 *                     take FAULT_SLOW_READ_US microseconds more, as reads from storage
 *   FAULT_STUCK_ERRNO the reads that FAULT_READ_AT fails, and every write to the file
 *                     FAULT_STUCK_WRITE names, fail with this error number instead of EIO,
 *                     as on storage that never recovers
 *   FAULT_CUT_FILE    cutting this file (its path) with ftruncate fails with EIO, and fstat
 *                     shows it a byte longer, so that a cut to its own length is asked of
 *                     the host too (wine asks the host only for a change of length)
 * Positions of stream reads (read, splice) are counted per descriptor, so pipes work too. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

static long long envNumber(const char* name) {
  const char* text = getenv(name);
  return text != NULL && *text != '\0' ? atoll(text) : -1;
}

static int realFstat(int fd, struct stat* status) {
  static int (*real)(int, struct stat*);
  if (real == NULL) {
    real = (int (*)(int, struct stat*))dlsym(RTLD_NEXT, "fstat");
  }
  return real(fd, status);
}

/* Whether fd is the file that environment variable `variable` names. */
static int isNamedFile(int fd, const char* variable) {
  const char* wanted = getenv(variable);
  struct stat fdStatus, wantedStatus;
  return wanted != NULL && realFstat(fd, &fdStatus) == 0 && stat(wanted, &wantedStatus) == 0 &&
         fdStatus.st_dev == wantedStatus.st_dev && fdStatus.st_ino == wantedStatus.st_ino;
}

/* Sleeps `microseconds` in all, whatever signals come meanwhile. */
static void pauseFor(long long microseconds) {
  if (microseconds < 2000) {
    /* a short pause spins: a sleep would leave the processor to wake up
     * slowly, and the next read would be slow too */
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    do {
      clock_gettime(CLOCK_MONOTONIC, &now);
    } while ((now.tv_sec - start.tv_sec) * 1000000LL + (now.tv_nsec - start.tv_nsec) / 1000 < microseconds);
    return;
  }
  struct timespec left = {microseconds / 1000000, microseconds % 1000000 * 1000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

static int isFaultFile(int fd) { return isNamedFile(fd, "FAULT_FILE"); }

static void changeFile(void) {
  static int changed = 0;
  const char* source = getenv("FAULT_CHANGE_TO");
  if (changed || source == NULL) {
    return;
  }
  changed = 1;
  int in = open(source, O_RDONLY);
  int out = open(getenv("FAULT_FILE"), O_WRONLY);
  static char chunk[1 << 20];
  off_t at = 0;
  ssize_t got;
  while ((got = pread(in, chunk, sizeof chunk, at)) > 0) {
    pwrite(out, chunk, (size_t)got, at);
    at += got;
  }
  ftruncate(out, at);
  close(in);
  close(out);
}

/* Returns nonzero when a read of `length` bytes at `offset` of fd must fail. */
static int beforeRead(int fd, long long offset, size_t length) {
  if (!isFaultFile(fd)) {
    return 0;
  }
  static int delayed = 0;
  long long delay = envNumber("FAULT_SLOW_FIRST_READ");
  if (delay > 0 && !delayed) {
    delayed = 1;
    pauseFor(delay);
  }
  static long long slowed = 0;
  if (offset >= 1920 * 1080 * 3 / 2 && slowed < envNumber("FAULT_SLOW_READS")) {
    ++slowed;
    pauseFor(envNumber("FAULT_SLOW_READ_US"));
  }
  long long changeAt = envNumber("FAULT_CHANGE_AT");
  if (changeAt >= 0 && offset + (long long)length > changeAt) {
    changeFile();
  }
  long long failAt = envNumber("FAULT_READ_AT");
  return failAt >= 0 && offset + (long long)length > failAt;
}

/* For FAULT_INTERRUPT: nonzero when this call is to fail with EINTR; else
 * `*length` is cut to at most half (and at least one byte). */
static int interruptNow(size_t* length) {
  static int calls = 0;
  if (getenv("FAULT_INTERRUPT") == NULL) {
    return 0;
  }
  if (calls++ % 2 == 0) {
    const long long code = envNumber("FAULT_INTERRUPT_ERRNO");
    errno = code > 0 ? (int)code : EINTR;
    return 1;
  }
  if (length != NULL && *length > 1) {
    *length /= 2;
  }
  return 0;
}

/* The error number of a failing read or write: EIO unless FAULT_STUCK_ERRNO names another. */
static int faultErrno(void) {
  long long stuck = envNumber("FAULT_STUCK_ERRNO");
  return stuck > 0 ? (int)stuck : EIO;
}

static long long streamed[1024];

/* For a read of `*length` bytes from fd's stream position: 0 to go on
 * (`*length` cut short to deliver what lies before a fault, as a disk read
 * would), or -1 for a read that fails with EIO. */
static int streamFault(int fd, size_t* length) {
  long long at = fd >= 0 && fd < 1024 ? streamed[fd] : 0;
  if (beforeRead(fd, at, *length)) {
    long long failAt = envNumber("FAULT_READ_AT");
    if (failAt <= at) {
      errno = faultErrno();
      return -1;
    }
    *length = (size_t)(failAt - at);
  }
  return 0;
}

static ssize_t streamedBy(int fd, ssize_t got) {
  if (got > 0 && fd >= 0 && fd < 1024) {
    streamed[fd] += got;
  }
  return got;
}

ssize_t read(int fd, void* buffer, size_t length) {
  static ssize_t (*real)(int, void*, size_t);
  if (real == NULL) {
    real = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
  }
  if (interruptNow(&length)) {
    return -1;
  }
  return streamFault(fd, &length) < 0 ? -1 : streamedBy(fd, real(fd, buffer, length));
}

ssize_t write(int fd, const void* buffer, size_t length) {
  static ssize_t (*real)(int, const void*, size_t);
  if (real == NULL) {
    real = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  }
  if (fd != STDOUT_FILENO && fd != STDERR_FILENO && interruptNow(&length)) {
    return -1;
  }
  if (isNamedFile(fd, "FAULT_STUCK_WRITE")) {
    errno = faultErrno();
    return -1;
  }
  if (isNamedFile(fd, "FAULT_WRITE_ZERO")) {
    return 0;
  }
  static int held = 0;
  if (!held && isNamedFile(fd, "FAULT_SLOW_WRITE")) {
    held = 1;
    char mark[4096];
    snprintf(mark, sizeof mark, "%s.held", getenv("FAULT_SLOW_WRITE"));
    close(open(mark, O_WRONLY | O_CREAT, 0600));
    pauseFor(2000000);
  }
  return real(fd, buffer, length);
}

/* Bytes a stream passes on without reading them are taken from it all the same. */
ssize_t splice(int in, off_t* inOffset, int out, off_t* outOffset, size_t length, unsigned int flags) {
  static ssize_t (*real)(int, off_t*, int, off_t*, size_t, unsigned int);
  if (real == NULL) {
    real = (ssize_t(*)(int, off_t*, int, off_t*, size_t, unsigned int))dlsym(RTLD_NEXT, "splice");
  }
  long long refused = envNumber("FAULT_SPLICE_ERRNO");
  if (refused > 0) {
    errno = (int)refused;
    return -1;
  }
  if (interruptNow(&length)) {
    return -1;
  }
  if (inOffset == NULL && streamFault(in, &length) < 0) {
    return -1;
  }
  const ssize_t moved = real(in, inOffset, out, outOffset, length, flags);
  return inOffset == NULL ? streamedBy(in, moved) : moved;
}

#define POSITIONED(name, offType)                                                                            \
  ssize_t name(int fd, void* buffer, size_t length, offType offset) {                                        \
    static ssize_t (*real)(int, void*, size_t, offType);                                                     \
    if (real == NULL) {                                                                                      \
      real = (ssize_t(*)(int, void*, size_t, offType))dlsym(RTLD_NEXT, #name);                               \
    }                                                                                                        \
    if (interruptNow(&length)) {                                                                             \
      return -1;                                                                                             \
    }                                                                                                        \
    if (beforeRead(fd, (long long)offset, length)) {                                                         \
      errno = faultErrno();                                                                                  \
      return -1;                                                                                             \
    }                                                                                                        \
    return real(fd, buffer, length, offset);                                                                 \
  }
POSITIONED(pread, off_t)
#ifdef __GLIBC__ /* glibc's 64-bit names, which the tool's calls may bind to */
POSITIONED(pread64, off64_t)
#endif

#define VECTORED(name, offType)                                                                              \
  ssize_t name(int fd, const struct iovec* parts, int count, offType offset, int flags) {                    \
    static ssize_t (*real)(int, const struct iovec*, int, offType, int);                                     \
    if (real == NULL) {                                                                                      \
      real = (ssize_t(*)(int, const struct iovec*, int, offType, int))dlsym(RTLD_NEXT, #name);               \
    }                                                                                                        \
    long long refused = envNumber("FAULT_PREADV2_ERRNO");                                                    \
    if (refused > 0) {                                                                                       \
      errno = (int)refused;                                                                                  \
      return -1;                                                                                             \
    }                                                                                                        \
    if (interruptNow(NULL)) {                                                                                \
      return -1;                                                                                             \
    }                                                                                                        \
    size_t length = 0;                                                                                       \
    for (int i = 0; i < count; ++i) {                                                                        \
      length += parts[i].iov_len;                                                                            \
    }                                                                                                        \
    if (beforeRead(fd, (long long)offset, length)) {                                                         \
      errno = faultErrno();                                                                                  \
      return -1;                                                                                             \
    }                                                                                                        \
    return real(fd, parts, count, offset, flags);                                                            \
  }
VECTORED(preadv2, off_t)
#ifdef __GLIBC__
VECTORED(preadv64v2, off64_t)
#endif

static int hideSize(int fd, struct stat* status, int result) {
  if (result == 0 && getenv("FAULT_HIDE_SIZE") != NULL && isFaultFile(fd)) {
    status->st_size = 0;
  }
  if (result == 0 && isNamedFile(fd, "FAULT_CUT_FILE")) {
    status->st_size += 1;
  }
  return result;
}

#define CUT(name, type)                                                                                      \
  int name(int fd, type length) {                                                                            \
    static int (*real)(int, type);                                                                           \
    if (real == NULL) {                                                                                      \
      real = (int (*)(int, type))dlsym(RTLD_NEXT, #name);                                                    \
    }                                                                                                        \
    if (isNamedFile(fd, "FAULT_CUT_FILE")) {                                                                 \
      errno = EIO;                                                                                           \
      return -1;                                                                                             \
    }                                                                                                        \
    return real(fd, length);                                                                                 \
  }
CUT(ftruncate, off_t)
#ifdef __GLIBC__
CUT(ftruncate64, off64_t)
#endif

int fstat(int fd, struct stat* status) { return hideSize(fd, status, realFstat(fd, status)); }

#ifdef __GLIBC__
int fstat64(int fd, struct stat64* status) {
  static int (*real)(int, struct stat64*);
  if (real == NULL) {
    real = (int (*)(int, struct stat64*))dlsym(RTLD_NEXT, "fstat64");
  }
  return hideSize(fd, (struct stat*)status, real(fd, status));
}
#endif

int close(int fd) {
  static int (*real)(int);
  if (real == NULL) {
    real = (int (*)(int))dlsym(RTLD_NEXT, "close");
  }
  const int failing = isNamedFile(fd, "FAULT_CLOSE_FILE");
  const int result = real(fd);
  if (result == 0 && failing) {
    errno = EIO;
    return -1;
  }
  return result;
}

static void slowSync(void) {
  const char* mark = getenv("FAULT_SLOW_SYNC");
  if (mark == NULL) {
    return;
  }
  close(open(mark, O_WRONLY | O_CREAT, 0600));
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  const int holds = getenv("FAULT_SYNC_HOLDS") != NULL;
  if (holds) {
    sigprocmask(SIG_BLOCK, &all, &before);
  }
  pauseFor(2000000);
  if (holds) {
    sigprocmask(SIG_SETMASK, &before, NULL); /* what came meanwhile is delivered now */
  }
}

#define FLUSH(name)                                                                                          \
  int name(int fd) {                                                                                         \
    static int (*real)(int);                                                                                 \
    if (real == NULL) {                                                                                      \
      real = (int (*)(int))dlsym(RTLD_NEXT, #name);                                                          \
    }                                                                                                        \
    if (isNamedFile(fd, "FAULT_SYNC_FILE")) {                                                                \
      errno = EIO;                                                                                           \
      return -1;                                                                                             \
    }                                                                                                        \
    slowSync();                                                                                              \
    return real(fd);                                                                                         \
  }
FLUSH(fsync)
FLUSH(fdatasync)

int flock(int fd, int operation) {
  static int (*real)(int, int);
  if (real == NULL) {
    real = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
  }
  return getenv("FAULT_NO_LOCKS") != NULL ? 0 : real(fd, operation);
}

/* Mappings of FAULT_FILE, so that hints are told from those wine gives for its own files. */
static struct {
  char* start;
  size_t length;
} mappings[64];

static void noteMapping(void* start, size_t length) {
  for (int i = 0; i < 64; ++i) {
    if (mappings[i].start == NULL) {
      mappings[i].start = start;
      mappings[i].length = length;
      return;
    }
  }
}

/* Whatever is mapped over a noted mapping (wine maps over its views) replaces it. */
static void forgetMappings(void* start, size_t length) {
  for (int i = 0; i < 64; ++i) {
    if (mappings[i].start != NULL && mappings[i].start < (char*)start + length &&
        (char*)start < mappings[i].start + mappings[i].length) {
      mappings[i].start = NULL;
    }
  }
}

static int inMapping(const void* address) {
  for (int i = 0; i < 64; ++i) {
    if (mappings[i].start != NULL && (const char*)address >= mappings[i].start &&
        (const char*)address < mappings[i].start + mappings[i].length) {
      return 1;
    }
  }
  return 0;
}

int munmap(void* address, size_t length) {
  static int (*real)(void*, size_t);
  if (real == NULL) {
    real = (int (*)(void*, size_t))dlsym(RTLD_NEXT, "munmap");
  }
  forgetMappings(address, length);
  return real(address, length);
}

/* Prefetching that fails: a file that cannot be mapped, hints refused. */
#define MAPPING(name, offType)                                                                               \
  void* name(void* address, size_t length, int protection, int flags, int fd, offType offset) {              \
    static void* (*real)(void*, size_t, int, int, int, offType);                                             \
    if (real == NULL) {                                                                                      \
      real = (void* (*)(void*, size_t, int, int, int, offType))dlsym(RTLD_NEXT, #name);                      \
    }                                                                                                        \
    if (fd >= 0 && (getenv("FAULT_NO_PREFETCH") != NULL || getenv("FAULT_NO_MAP") != NULL) &&                \
        isFaultFile(fd)) {                                                                                   \
      errno = ENOMEM;                                                                                        \
      return MAP_FAILED;                                                                                     \
    }                                                                                                        \
    void* mapped = real(address, length, protection, flags, fd, offset);                                     \
    if (mapped != MAP_FAILED) {                                                                              \
      forgetMappings(mapped, length);                                                                        \
      if (fd >= 0 && isFaultFile(fd)) {                                                                      \
        noteMapping(mapped, length);                                                                         \
      }                                                                                                      \
    }                                                                                                        \
    return mapped;                                                                                           \
  }
MAPPING(mmap, off_t)
#ifdef __GLIBC__
MAPPING(mmap64, off64_t)
#endif

static void logHint(void) {
  const char* log = getenv("FAULT_HINT_LOG");
  if (log != NULL) {
    int fd = open(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      (void)!write(fd, "hint\n", 5);
      close(fd);
    }
  }
}

int madvise(void* address, size_t length, int advice) {
  static int (*real)(void*, size_t, int);
  if (real == NULL) {
    real = (int (*)(void*, size_t, int))dlsym(RTLD_NEXT, "madvise");
  }
  if (getenv("FAULT_NO_PREFETCH") != NULL && advice == MADV_WILLNEED) {
    errno = EINVAL;
    return -1;
  }
  if (advice == MADV_WILLNEED && inMapping(address)) {
    logHint();
  }
  return real(address, length, advice);
}

/* The vector form of madvise is reached through syscall(), whose arguments
 * are passed on as they came. */
long syscall(long number, ...) {
  static long (*real)(long, ...);
  if (real == NULL) {
    real = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
  }
  va_list args;
  va_start(args, number);
  long a[6];
  for (int i = 0; i < 6; ++i) {
    a[i] = va_arg(args, long);
  }
  va_end(args);
#ifdef SYS_process_madvise
  if (number == SYS_process_madvise && a[3] == MADV_WILLNEED && a[2] > 0 &&
      inMapping(((const struct iovec*)a[1])->iov_base)) {
    logHint();
  }
#endif
  return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

#define FADVISE(name, offType)                                                                               \
  int name(int fd, offType offset, offType length, int advice) {                                             \
    static int (*real)(int, offType, offType, int);                                                          \
    if (real == NULL) {                                                                                      \
      real = (int (*)(int, offType, offType, int))dlsym(RTLD_NEXT, #name);                                   \
    }                                                                                                        \
    if (getenv("FAULT_NO_PREFETCH") != NULL && advice == POSIX_FADV_WILLNEED && isFaultFile(fd)) {           \
      return EINVAL;                                                                                         \
    }                                                                                                        \
    if (advice == POSIX_FADV_WILLNEED && isFaultFile(fd)) {                                                  \
      logHint();                                                                                             \
    }                                                                                                        \
    return real(fd, offset, length, advice);                                                                 \
  }
FADVISE(posix_fadvise, off_t)
#ifdef __GLIBC__
FADVISE(posix_fadvise64, off64_t)
#endif

/* FAULT_STOP_BEFORE_WAIT: a stop that comes between the tool's last check
 * and its wait, which only a mask that the wait itself lifts can catch. */
static void stopBeforeWait(int console) {
  static int raised = 0;
  if (!raised && !console && getenv("FAULT_STOP_BEFORE_WAIT") != NULL) {
    raised = 1;
    raise(SIGTERM);
  }
}

int ppoll(struct pollfd* fds, nfds_t count, const struct timespec* timeout, const sigset_t* mask) {
  static int (*real)(struct pollfd*, nfds_t, const struct timespec*, const sigset_t*);
  if (real == NULL) {
    real =
        (int (*)(struct pollfd*, nfds_t, const struct timespec*, const sigset_t*))dlsym(RTLD_NEXT, "ppoll");
  }
  stopBeforeWait(count > 0 && fds[0].fd == STDOUT_FILENO);
  return real(fds, count, timeout, mask);
}

int pselect(int count, fd_set* reading, fd_set* writing, fd_set* failing, const struct timespec* timeout,
            const sigset_t* mask) {
  static int (*real)(int, fd_set*, fd_set*, fd_set*, const struct timespec*, const sigset_t*);
  if (real == NULL) {
    real = (int (*)(int, fd_set*, fd_set*, fd_set*, const struct timespec*, const sigset_t*))dlsym(RTLD_NEXT,
                                                                                                   "pselect");
  }
  stopBeforeWait(writing != NULL && count > STDOUT_FILENO && FD_ISSET(STDOUT_FILENO, writing));
  return real(count, reading, writing, failing, timeout, mask);
}
