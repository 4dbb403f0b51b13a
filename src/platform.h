// The operating system's side of the tool: opening with sharing rules, file
// identity, reading, writing, the console and the clock. Each system has its
// own sources behind these plain functions; the extraction routine sees
// nothing else of the system.
#pragma once

#include <cstddef>
#include <cstdint>

// Open files, as the layer keeps them. Their insides are each layer's own:
// the routine holds the pointer an open gave it and asks through the
// functions below. A run has one of each, so the layer needs no allocation.
struct InputFile;
struct OutputFile;

enum OpenResult {
  openDone,
  openFailed,   // absent, no rights, a directory, or held by another run
  openSameFile, // the output is the input, the console's file or pipe: refused untouched
};

// Opens for binary reading, shared with other readers only.
OpenResult openInput(const char* fileName, InputFile** file);

// Whether rows can be fetched by offset: a stored file, seekable, with a size.
bool inputIsStored(const InputFile* file);

// Size of a stored input in bytes, as it is now; -1 if it cannot be told.
int64_t inputSize(const InputFile* file);

// Where a row of a stored input lies: at `offset`, with rows of the same
// length every `stride` bytes after it before `end`, which the layer may
// prefetch (a stride of 0: none).
struct RowPlace {
  int64_t offset;
  int64_t stride;
  int64_t end;
};

// Reads `length` bytes of the row at `place` of a stored input, retrying
// short reads. Returns the bytes read (less at the end of the file), or -1
// on a read error.
int64_t readRowAt(InputFile* file, void* buffer, size_t length, RowPlace place);

// From now on the input is read as a stream from its start: a stored file
// that shows a size of 0 yet holds data (as files in /proc do).
void streamInput(InputFile* file);

// Takes up to `length` bytes from where the last stream read stopped (the
// start of the input at first), retrying short reads until `length` or the
// end of the input. The first `kept` of them land in `buffer`; the layer may
// pass the rest by without copying it. Returns the bytes taken, or -1 on a
// read error.
int64_t readStream(InputFile* file, void* buffer, size_t length, size_t kept);

void closeInput(InputFile* file);

// The system's reason for the input's last failed read, as a message (valid
// until the next call), also once the input is closed.
const char* inputErrorText(const InputFile* file);

// Opens for binary writing, not shared, and leaves its contents as they are:
// the caller truncates it with cutOutput once it is known to be safe. Refuses
// the input itself, by whatever name, and the file standard output writes to.
OpenResult openOutput(const char* fileName, const InputFile* input, OutputFile** file);

// The length of a stored output as it was found when opened; -1 for a
// device, pipe or socket.
int64_t outputSizeFound(const OutputFile* file);

// Sets the length of a stored output (0 to truncate it, or back to the whole
// rows after a failed write); other outputs are left as they are. False if
// the system refused, with its reason kept for outputErrorText.
bool cutOutput(OutputFile* file, int64_t length);

// Writes until every byte is out (one loop for every system, over one write
// call each). Returns how many bytes reached the output; fewer than `length`
// means a write error, a full disk among them, or a stop that ended a wait
// on a pipe. A stop leaves whole pieces of `unit` bytes (rows): the rest of
// a piece that a stop cut short still goes out if the pipe takes it within
// a second. `unit` is not 0.
size_t writeAll(OutputFile* file, const void* buffer, size_t length, size_t unit);

// Whether a stop may cut writes short: a pipe, socket, terminal or
// character device, not a stored file or a disk.
bool stopCutsShort(const OutputFile* file);

// Flushes a stored output to storage, then closes it; false if the system
// reports that data was lost at either step.
bool closeOutput(OutputFile* file);

// The system's reason for the output's last failed write, flush or close,
// as a message (valid until the next call), also once the output is closed.
const char* outputErrorText(const OutputFile* file);

// Closes an output whose run could not start, without flushing it. A file
// the open made is not left behind, and nothing is removed by a name that
// may by then lead to another program's file.
void abandonOutput(OutputFile* file);

// Whether a signal (Ctrl-C, a batch system's time limit, a closed terminal)
// asked the run to stop: it then ends after the frame being handled, and a
// wait on a pipe or console ends as the end of the input would. Reads and
// writes of stored files are never cut short by it. Copies of one stop that
// come together are one stop; a second stop ends the process at once. Once
// the routine has returned, the process ends as that signal ends a process.
bool stopRequested();

// A file name as the console can show it. It is the name itself wherever
// names are plain bytes; the result stays valid until the next call.
const char* shownName(const char* fileName);

// Writes console text to standard output. A console that cannot take it
// (gone, or after a stop, not reading) loses it: the output file is what the
// run is for.
void writeConsole(const char* text, size_t length);

// Whether standard output is a terminal (not a file, a pipe or nothing).
bool consoleIsTerminal();

// A clock for spacing console updates and timing reads; its start is arbitrary.
int64_t monotonicNanoseconds();

// Waits about `nanoseconds`, or less where a signal comes.
void pauseFor(int64_t nanoseconds);
