// The POSIX layer's own state of the two open files, shared by its sources.
#pragma once

#include <cstdint>

#include "lookAhead.h"

struct InputFile {
  int fd;
  bool isStored;       // a regular file: rows are fetched by offset
  bool askCached;      // the system can tell whether a row is cached
  LookAhead ahead;     // rows prefetched from storage
  bool streamChecked;  // the first stream read has found out what the input is
  int discardFd;       // the null device that unused pipe bytes go to, or -1
};

struct OutputFile {
  int fd;
  bool isStored;     // a regular file: truncated, cut back and flushed
  bool isBlock;      // a block device: flushed, as it has a page cache too
  int64_t sizeFound; // its length as found when opened; -1 unless stored
};
