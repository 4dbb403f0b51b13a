// The console's text on its way out: every message is formatted into one
// buffer and handed to the layer's writeConsole; progress lines collect in
// the same buffer between flushes, so a captured console does not cost a
// system call every tenth frame.
#pragma once

#include <cstddef>
#include <cstdint>

struct Console {
  char text[4096];
  size_t used;
  bool toTerminal;   // progress shows at once
  int64_t flushedAt; // nanoseconds; -1 before the first progress line
};

void startConsole(Console* console);

// Each message goes out at once, after the progress still pending.
[[gnu::format(printf, 2, 3)]] void say(Console* console, const char* format, ...);

// A message that names a file, and perhaps a reason after it: one %s in
// `format` for each. A name may be longer than the buffer: the message then
// goes out in pieces, the text between the strings as it stands.
void sayName(Console* console, const char* format, const char* name, const char* reason = nullptr);

// The progress line of frame `frameIndex`. On a terminal it shows at once;
// elsewhere (a log, a pipe) progress is flushed at most ten times a second,
// the first at once, or when the buffer is full.
void sayProgress(Console* console, int64_t frameIndex);
