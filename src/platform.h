// The operating system's side of the tool: opening with sharing rules, file
// identity, reading and writing. One source file per platform implements it;
// the extraction routine sees only these plain functions.
#pragma once

#include <cstddef>
#include <cstdint>

struct InputFile {
  intptr_t handle; // file descriptor or HANDLE
  bool isRegular;  // seekable with a size: rows are fetched by offset
  // The layer's own, set up by openInput; a layer leaves alone what it has
  // no use for.
  int64_t prefetchEnd;  // how far ahead rows were asked for
  bool askCached;       // the system can tell whether a row is cached
  bool lookingAhead;    // rows come from storage: ask for them ahead
  int slowReads;        // reads in a row that took storage's time
  int discardFd;        // where unused bytes of a pipe go; -2 until the first stream read
  int64_t streamOffset; // where the next stream read of a stored file starts; -1: where the system says
};

struct OutputFile {
  intptr_t handle;
  bool isRegular;     // a stored file: truncated, cut back and flushed to storage
  int64_t sizeBefore; // its length as found when opened; 0 unless regular
};

enum OpenResult {
  openDone,
  openFailed,   // absent, no rights, a directory, or held by another run
  openSameFile, // the output is the input or the console's file: refused untouched
};

// Opens for binary reading, shared with other readers only.
OpenResult openInput(const char* fileName, InputFile* file);

// Opens for binary writing, not shared, and leaves its contents as they are:
// the caller truncates it with cutOutput once it is known to be safe. Refuses
// the input itself, by whatever name, and the file standard output writes to.
OpenResult openOutput(const char* fileName, const InputFile* input, OutputFile* file);

// Sets the length of a regular-file output (0 to truncate it, or back to the
// whole rows after a failed write); other outputs are left as they are.
// False if the system refused.
bool cutOutput(OutputFile* file, int64_t length);

// Size of a regular input in bytes, as it is now; -1 if it cannot be told.
int64_t inputSize(const InputFile* file);

// Reads `length` bytes at `offset` of a regular input, retrying short reads.
// Rows of the same length follow every `stride` bytes before `end`, so the
// layer may start fetching them ahead. Returns the bytes read (less at the end
// of the file), or -1 on a read error.
int64_t readRowAt(InputFile* file, void* buffer, size_t length, int64_t offset, int64_t stride, int64_t end);

// Takes up to `length` bytes from where the last stream read stopped (the
// start of the input at first: reads by offset do not move it), retrying
// short reads until `length` or the end of the input. The first `kept` of
// them land in `buffer`; the layer may pass the rest by without copying it.
// Returns the bytes taken, or -1 on a read error.
int64_t readStream(InputFile* file, void* buffer, size_t length, size_t kept);

void closeInput(InputFile* file);

// Writes until every byte is out. Returns how many bytes reached the output;
// fewer than `length` means a write error (a full disk among them).
size_t writeAll(OutputFile* file, const void* buffer, size_t length);

// Flushes a regular-file output to storage, then closes it; false if the
// system reports that data was lost at either step.
bool closeOutput(OutputFile* file);

// A file name as the console can show it. It is the name itself wherever
// names are plain bytes; the result stays valid until the next call.
const char* shownName(const char* fileName);

// Whether standard output is a terminal (not a file, a pipe or nothing).
bool consoleIsTerminal();

// A clock for spacing console updates; its start is arbitrary.
int64_t monotonicMilliseconds();
