// The POSIX layer's own state of the two open files, shared by its sources.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "lookAhead.h"

struct RemoteInput;

// Under the timed rule, two slow reads prove that a file comes from storage:
// a cached read here is seldom slow.
constexpr int slowReadProof = 2;

// Descriptors of one input that prefetch hints are spread over, a row to
// each in turn, where its filesystem may serve each open file's reads one
// at a time. As many as the reads a FUSE connection takes at once by
// default (the README says how this was chosen).
constexpr int prefetchHandles = 12;

struct PrefetchHandles {
  int fds[prefetchHandles]; // the input's own descriptor first
  int count;                // how many there are, 1 where the filesystem gains nothing by more
  int next;                 // the one the next row's hint goes through
};

struct InputFile {
  int fd;                  // -1 for an object named by URL
  RemoteInput* remote;     // an object named by URL, or null
  bool isStored;           // a regular file: rows are fetched by offset
  bool waits;              // a pipe, FIFO, socket or character device: a stop ends its reads
  bool nonBlocking;        // its own open file description, set not to block: waits happen in waitReady
  bool askCached;          // the system may tell whether a row is cached
  LookAhead ahead;         // rows prefetched from storage
  PrefetchHandles handles; // what prefetch hints go through
  bool streamChecked;      // the first stream read has found out what the input is
  int discardFd;           // the null device that unused pipe bytes go to, or -1
  mutable int error;       // errno of the last failed call on it, 0 before any
};

struct OutputFile {
  int fd;
  bool created;        // the open made it
  bool nothingWritten; // no write was asked of it yet
  bool isStored;       // a regular file: truncated (to whole rows after a failed write) and flushed
  bool isBlock;        // a block device: flushed, as it has a page cache too
  bool waits;          // a pipe, FIFO, socket, terminal or character device: a stop ends its writes
  bool nonBlocking;    // as for the input
  bool isPipe;         // a pipe or FIFO
  int64_t sizeFound;   // its length as found when opened; -1 unless stored
  int error;           // errno of the last failed call on it, 0 before any
};

// What may wait on another program: anything but a stored file or a disk.
inline bool waits(const struct stat& status) { return !S_ISREG(status.st_mode) && !S_ISBLK(status.st_mode); }

// Asks for the rows that the look-ahead says are due before the row at
// `place` is read, each `length` bytes.
void prefetchRows(InputFile* file, size_t length, RowPlace place);

// Opens a stored input again where its filesystem serves each open file's
// reads one at a time, as the first open was, read-only and locked alike,
// before any row is read: opened later, a filesystem that opens by name
// could find another file by then. An open that fails, or that finds
// another file, leaves fewer; a stop ends the opening.
void openPrefetchHandles(InputFile* file);

// Closes the descriptors that openPrefetchHandles opened, but not the
// input's own.
void closePrefetchHandles(InputFile* file);

// Sets a descriptor that may wait (and that the run opened itself) not to
// block, where that changes nobody else's descriptor; false where it cannot,
// and every call on it is then preceded by waitReady.
bool makeNonBlocking(int fd, const struct stat& status);

// Marks the start and the end of the output's flush and close, during which
// the kernel may hold the stop signals back.
void markFlush(bool started);

// Waits until `fd` can be read (or written) without waiting. With a negative
// `limit` the wait ends at a stop; otherwise it ends after `limit`
// nanoseconds, whatever the stop. True when the descriptor is ready (or
// broken, which the call on it will tell).
bool waitReady(int fd, bool forWriting, int64_t limit);
