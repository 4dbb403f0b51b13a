// The Windows layer's own state of the two open files, shared by its sources.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "lookAhead.h"
#include "platformWindowsNames.h"

struct RemoteInput;

// Under the timed rule, four slow reads prove that a file comes from
// storage: under wine, where the suites and the benchmark run, a cached read
// now and then takes as long as an SSD's, even twice in a row.
constexpr int slowReadProof = 4;

struct InputFile {
  HANDLE handle;        // INVALID_HANDLE_VALUE for an object named by URL
  RemoteInput* remote;  // an object named by URL, or null
  bool isStored;        // a disk file: rows are fetched by offset
  bool waits;           // a pipe or device, not a disk file: a stop ends its reads
  int64_t streamOffset; // where a stream read of a disk file starts; -1: a pipe or device's own position
  LookAhead ahead;      // rows prefetched from storage
  bool canPrefetch;     // mapping views and prefetching them has worked so far
  mutable DWORD error;  // the last failed call's error code, 0 before any
};

struct OutputFile {
  HANDLE handle;
  bool created;      // the open created it: removed again if the run cannot start
  bool isStored;     // a disk file: truncated (to whole rows after a failed write) and flushed
  bool waits;        // a pipe or device: a stop ends its writes
  int64_t sizeFound; // its length as found when opened; -1 unless stored
  DWORD error;       // the last failed call's error code, 0 before any
};

// Largest single transfer asked of ReadFile and WriteFile, whose counts are 32-bit.
constexpr size_t transferLimit = 1u << 30;

inline DWORD transferChunk(size_t remaining) {
  return static_cast<DWORD>(remaining < transferLimit ? remaining : transferLimit);
}

// The system's message for an error code, in UTF-8, without its line end;
// valid until the next call.
const char* errorText(DWORD error);

// Asks for the rows that the look-ahead says are due before the row at
// `place` is read, each `length` bytes.
void prefetchRows(InputFile* file, size_t length, RowPlace place);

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
