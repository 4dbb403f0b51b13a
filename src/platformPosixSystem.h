// Each call the POSIX layer may use beyond plain POSIX, wrapped once: the
// rest of the layer calls these whatever the system, and where a system
// lacks a call its wrapper does what plain POSIX can, or nothing, and says
// so in its result. Only platformPosixSystem.cpp tests for features.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>

#include <cstddef>
#include <cstdint>

// Takes an advisory lock (flock's LOCK_SH or LOCK_EX) without waiting. Only
// stored files are locked: a device, FIFO or socket is shared by everybody.
// False only where another holds a conflicting lock; where the filesystem
// has no locks the run goes on.
bool lockWithoutWaiting(int fd, const struct stat& status, int operation);

// Turns readahead off for a file of which only a row a frame is read.
void adviseRandomReads(int fd);

// Asks the system to start fetching `length` bytes at `offset`: a hint only,
// and nothing is lost where the system takes none.
void adviseWillNeed(int fd, int64_t offset, size_t length);

// The most ranges adviseRanges takes in one call.
constexpr size_t maxAdvisedRanges = 64;

// Asks for the `count` ranges of `length` bytes at `first`, `first + stride`,
// ... in one call: a read-only mapping of their span, advised through the
// vector form of madvise. False where it cannot be done (no such call, a
// kernel that wants CAP_SYS_NICE, a tight address-space limit): nothing was
// asked for, and a kernel that refused once is not asked again.
bool adviseRanges(int fd, size_t length, int64_t first, int64_t stride, size_t count);

// Reads only what the page cache holds: -1 with EAGAIN where the bytes must
// come from storage, and -1 with ENOSYS where the system cannot tell.
ssize_t readIfCached(int fd, void* buffer, size_t length, int64_t offset);

// A pipe's capacity in bytes, where the system tells; else 0.
int pipeCapacity(int fd);

// Enlarges a pipe as far as the system lets anybody, where it can.
void widenPipe(int fd);

// The null device, opened for the bytes of a pipe that are not kept where
// the kernel can pass them on without a copy and it is the system's own (in
// a container /dev/null may be a plain file, which would fill with video);
// -1 otherwise, and the bytes are read instead.
int openNullDevice();

// Passes up to `length` bytes of pipe `from` on to `to` inside the kernel,
// without waiting: as splice does, and -1 with ENOSYS where there is none.
ssize_t passOn(int from, int to, size_t length);

// Waits until `fd` can be read (or written), the wait ended by `timeout`
// (none if null) or by a signal; while it waits, the signal mask is `mask`,
// set as the wait starts, so that a signal blocked until then cannot come
// between a check and the wait. As ppoll: above 0 ready (or broken), 0 the
// time passed, -1 with errno (EINTR: a signal, or a slice of the wait
// passed where the system can wait on so high a descriptor only in slices).
int waitForDescriptor(int fd, bool forWriting, const struct timespec* timeout, const sigset_t* mask);

// Closes a descriptor; false if the system reports an error (errno says
// which), also where an interrupted close may have left it open.
bool closeDescriptor(int fd);

// Flushes the data of a file to storage, through the disk's own cache where
// the system has a call for it.
bool flushToStorage(int fd);

// Whether the file's filesystem is known to serve each open file's reads one
// at a time (a FUSE client such as rclone, known by its mount's type), so
// that reads through several descriptors of it go further at once. Other
// FUSE clients answer many reads of one descriptor at once, and an open
// more only costs them a round trip.
bool readsFileByFile(int fd);

// Opens the file of `fd` anew, read-only: -1 where the system has no name for
// an open file.
int openAgain(int fd);

// The disk a block device lies on and the sectors it covers; false where the
// system does not tell.
bool blockExtent(dev_t device, unsigned long long* disk, unsigned long long* start, unsigned long long* end);

// Whether `status` is the file of a standard descriptor that opening
// /dev/fd/N or /dev/stdin may have duplicated (instead of opening the file
// anew), so that its flags are the parent's.
bool mayShareStandardFile(const struct stat& status);
