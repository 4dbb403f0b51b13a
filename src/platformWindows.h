// The Windows layer's own state of the two open files, shared by its sources.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "lookAhead.h"

struct InputFile {
  HANDLE handle;
  bool isStored;        // a disk file: rows are fetched by offset
  bool isDisk;          // a disk file, read by offset or streamed: a stop never cuts its reads short
  int64_t streamOffset; // where a stream read of a disk file starts; -1: a pipe or device's own position
  LookAhead ahead;      // rows prefetched from storage
  bool canPrefetch;     // mapping views and prefetching them has worked so far
  mutable DWORD error;  // the last failed call's error code, 0 before any
};

struct OutputFile {
  HANDLE handle;
  bool created;      // the open created it: removed again if the run cannot start
  bool isStored;     // a disk file: truncated (to whole rows after a failed write) and flushed
  int64_t sizeFound; // its length as found when opened; -1 unless stored
  DWORD error;       // the last failed call's error code, 0 before any
};

// What this layer does because its suites and benchmark run under wine,
// which Windows itself would not need:
// - wine reads a file's first bytes to tell a disk file from a pipe, so the
//   time GetFileType takes is the first row's round trip (openInput);
// - under wine a cached read now and then takes as long as an SSD's, even
//   twice in a row, so the slow-read rule wants four slow reads for proof
//   where POSIX wants two.
constexpr int wineSlowReadProof = 4;

// The longest command line Windows passes, in UTF-16 units; no argument and
// no name can be longer.
constexpr size_t commandLineUnits = 32768;

// Largest single transfer asked of ReadFile and WriteFile, whose counts are 32-bit.
constexpr size_t transferLimit = 1u << 30;

inline DWORD transferChunk(size_t remaining) {
  return static_cast<DWORD>(remaining < transferLimit ? remaining : transferLimit);
}

// Marks a transfer of the main thread. A wait (a read or write of a pipe or
// device, the console's text on a pipe) is one that a stop may cancel;
// nothing else is cancelled, and a stored write is not cut by the process
// ending at a second stop.
enum Transfer : LONG {
  noTransfer = 0,
  waitTransfer = 1,
  cancellingTransfer = 2, // the stop's thread is cancelling the wait
  storedTransfer = 3,
  endingTransfer = 4, // the process is ending: no transfer starts
};
void enterTransfer(Transfer kind);
void leaveTransfer();
