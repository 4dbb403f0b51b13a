// The POSIX layer's own state of the two open files, shared by its sources.
#pragma once

#include <cstdint>

#include "lookAhead.h"

struct InputFile {
  int fd;
  bool isStored;       // a regular file: rows are fetched by offset
  bool waits;          // a pipe, FIFO, socket or character device: a stop ends its reads
  bool askCached;      // the system can tell whether a row is cached
  LookAhead ahead;     // rows prefetched from storage
  bool streamChecked;  // the first stream read has found out what the input is
  int discardFd;       // the null device that unused pipe bytes go to, or -1
};

struct OutputFile {
  int fd;
  bool isStored;     // a regular file: truncated (to whole rows after a failed write) and flushed
  bool isBlock;      // a block device: flushed, as it has a page cache too
  int64_t sizeFound; // its length as found when opened; -1 unless stored
};

// A descriptor of a pipe, FIFO, socket, terminal or character device, which
// may wait on another program: once a stop is asked for, calls on it no
// longer wait. Forgotten again before it is closed.
void noteWaitable(int fd);
void forgetWaitable(int fd);
