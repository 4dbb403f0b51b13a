/*
 * Formats messages and progress lines into the one text array of Console and hands the bytes to
 * writeConsole. Between calls, `used` counts the progress bytes still pending; say flushes them
 * before it formats, since it writes over the same array from its start. startConsole must come
 * before the other calls, because they rely on `used` and `flushedAt`.
 */
#include "console.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "messages.h"
#include "platform.h"

namespace {

constexpr int64_t progressNanoseconds = 100000000; // ten flushes a second

void flushConsole(Console* console) {
  writeConsole(console->text, console->used);
  console->used = 0;
}

} // namespace

void startConsole(Console* console) {
  *console = Console{};
  console->flushedAt = -1;
}

void say(Console* console, const char* format, ...) {
  flushConsole(console);
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(console->text, sizeof console->text, format, args);
  va_end(args);
  if (length > 0) {
    const auto formatted = static_cast<size_t>(length);
    // vsnprintf returns the length of the uncut text: for 5000 bytes the array holds 4095 and a
    // terminator, so 4095 go out.
    writeConsole(console->text, formatted < sizeof console->text ? formatted : sizeof console->text - 1);
  }
}

void sayName(Console* console, const char* format, const char* name, const char* reason) {
  const char* strings[] = {name, reason != nullptr ? reason : ""};
  // The format's length still counts its %s, so the sum is never below the formatted length.
  if (std::strlen(format) + std::strlen(strings[0]) + std::strlen(strings[1]) < sizeof console->text) {
    say(console, format, strings[0], strings[1]); // a format with one %s ignores the second
    return;
  }
  flushConsole(console);
  for (const char* string : strings) {
    const char* const at = std::strstr(format, "%s");
    if (at == nullptr) {
      break;
    }
    writeConsole(format, static_cast<size_t>(at - format));
    writeConsole(string, std::strlen(string));
    // The next string goes to the next %s.
    format = at + 2;
  }
  writeConsole(format, std::strlen(format));
}

void sayProgress(Console* console, int64_t frameIndex) {
  char line[64];
  const int length = std::snprintf(line, sizeof line, progressFormat, frameIndex);
  if (console->used + static_cast<size_t>(length) > sizeof console->text) {
    flushConsole(console);
  }
  std::memcpy(console->text + console->used, line, static_cast<size_t>(length));
  console->used += static_cast<size_t>(length);
  const int64_t now = monotonicNanoseconds();
  if (console->toTerminal || console->flushedAt < 0 || now - console->flushedAt >= progressNanoseconds) {
    flushConsole(console);
    console->flushedAt = now;
  }
}
