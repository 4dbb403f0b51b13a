// The POSIX layer's own state of the two open files, shared by its sources.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "lookAhead.h"

// Descriptors of one input that prefetch hints are spread over, a row to
// each in turn, where its filesystem may serve each open file's reads one
// at a time (FUSE clients such as rclone). As many as the reads a FUSE
// connection takes at once by default: on an rclone mount of an HTTP
// server 12 did best of 8, 12, 16, 24, 32 and 64 with that default. More
// did better only where the connection's limit is raised, and each costs
// an open and a close, which on a fast FUSE filesystem that reads many at
// once made 32 handles 10% slower (the README has the figures).
constexpr int prefetchHandles = 12;

struct InputFile {
  int fd;
  bool isStored;                // a regular file: rows are fetched by offset
  bool waits;                   // a pipe, FIFO, socket or character device: a stop ends its reads
  bool nonBlocking;             // its own open file description, set not to block: waits happen in waitReady
  bool askCached;               // the system can tell whether a row is cached
  LookAhead ahead;              // rows prefetched from storage
  bool streamChecked;           // the first stream read has found out what the input is
  int discardFd;                // the null device that unused pipe bytes go to, or -1
  int handles[prefetchHandles]; // what prefetch hints go through: fd first
  int handleCount;              // 0 until the look-ahead first needs them
  int nextHandle;               // the one the next row's hint goes through
  mutable int error;            // errno of the last failed call on it, 0 before any
};

struct OutputFile {
  int fd;
  const char* name;  // as opened, to remove it again if the run created it and cannot start
  bool created;      // the open created it
  bool isStored;     // a regular file: truncated (to whole rows after a failed write) and flushed
  bool isBlock;      // a block device: flushed, as it has a page cache too
  bool waits;        // a pipe, FIFO, socket, terminal or character device: a stop ends its writes
  bool nonBlocking;  // as for the input
  bool isPipe;       // a pipe or FIFO
  int pipeSize;      // its capacity in bytes, where the system tells; else 0
  int64_t sizeFound; // its length as found when opened; -1 unless stored
  int error;         // errno of the last failed call on it, 0 before any
};

// What may wait on another program: anything but a stored file or a disk.
inline bool waits(const struct stat& status) { return !S_ISREG(status.st_mode) && !S_ISBLK(status.st_mode); }

// Opens the input again for prefetching where its filesystem serves each
// open file's reads one at a time, as the first open was, read-only and
// locked alike; the descriptors the hints may use, fd among them, are in
// `handles`. An open that fails leaves fewer.
void openPrefetchHandles(InputFile* file);

// Sets a descriptor that may wait (and that the run opened itself) not to
// block, where that changes nobody else's descriptor; false where it cannot,
// and every call on it is then preceded by waitReady.
bool makeNonBlocking(int fd, const struct stat& status);

// Waits until `fd` can be read (or written) without waiting. With a negative
// `limit` the wait ends at a stop; otherwise it ends after `limit`
// nanoseconds, whatever the stop. True when the descriptor is ready (or
// broken, which the call on it will tell).
bool waitReady(int fd, bool forWriting, int64_t limit);
