#include "lumaExtract.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frameGeometry.h"
#include "messages.h"
#include "platform.h"

namespace {

constexpr size_t rowsPerBuffer = frameSize / frameWidth;

// Console text on its way out: progress lines collect here between
// flushes, so a captured console does not cost a system call every tenth
// frame, and each message is formatted here before it goes.
struct Console {
  char text[4096];
  size_t used;
  bool toTerminal;   // progress shows at once
  int64_t flushedAt; // nanoseconds; -1 before the first progress line
};

// What the extraction carries from frame to frame.
struct Extraction {
  // One whole frame of a streamed input. For a stored input, where only the
  // rows are fetched, the same memory collects rows for block writes.
  unsigned char* frameBuffer;
  size_t rowsBuffered;
  int64_t frameCount;    // frames handled; the index of the one being handled
  int64_t framesWritten; // frames whose row reached the output
  bool readFailed;
  bool writeFailed;
  Console console;
};

void flushConsole(Console* console) {
  writeConsole(console->text, console->used);
  console->used = 0;
}

// Each message goes out at once, after the progress still pending.
[[gnu::format(printf, 2, 3)]] void say(Console* console, const char* format, ...) {
  flushConsole(console);
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(console->text, sizeof console->text, format, args);
  va_end(args);
  if (length > 0) {
    writeConsole(console->text, static_cast<size_t>(length) < sizeof console->text
                                    ? static_cast<size_t>(length)
                                    : sizeof console->text - 1);
  }
}

// A message that names a file, and perhaps a reason after it: one %s in
// `format` for each. A name may be longer than the buffer: the message then
// goes out in pieces, the text between the strings as it stands.
void sayName(Console* console, const char* format, const char* name, const char* reason = nullptr) {
  const char* strings[] = {name, reason != nullptr ? reason : ""};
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
    format = at + 2;
  }
  writeConsole(format, std::strlen(format));
}

// On a terminal every progress line shows at once. Elsewhere (a log, a pipe)
// the same lines are flushed at most ten times a second, the first at once,
// or when the buffer is full.
void sayProgress(Extraction* run) {
  Console* const console = &run->console;
  char line[64];
  const int length = std::snprintf(line, sizeof line, progressFormat, run->frameCount);
  if (console->used + static_cast<size_t>(length) > sizeof console->text) {
    flushConsole(console);
  }
  std::memcpy(console->text + console->used, line, static_cast<size_t>(length));
  console->used += static_cast<size_t>(length);
  const int64_t now = monotonicNanoseconds();
  if (console->toTerminal || console->flushedAt < 0 || now - console->flushedAt >= 100000000) {
    flushConsole(console);
    console->flushedAt = now;
  }
}

// A row file is 1620 times smaller than its video. An existing stored file
// that holds a whole frame and is larger than a stored input cannot be rows
// of that input: it is most likely a video given in the output's place, and
// truncating it would destroy it.
bool looksLikeAVideo(const InputFile* pInFile, const OutputFile* pOutFile) {
  const int64_t found = outputSizeFound(pOutFile);
  return inputIsStored(pInFile) && found >= static_cast<int64_t>(frameSize) && found > inputSize(pInFile);
}

// Writes the buffered rows. Counts only whole rows that reached the output;
// false if any byte did not, unless a stop ended a wait on a pipe.
bool writeRows(OutputFile* pOutFile, Extraction* run) {
  const size_t length = run->rowsBuffered * frameWidth;
  const size_t written = writeAll(pOutFile, run->frameBuffer, length, frameWidth);
  run->framesWritten += static_cast<int64_t>(written / frameWidth);
  run->rowsBuffered = 0;
  return written == length || (stopRequested() && stopCutsShort(pOutFile));
}

// A stored input that shrank under the run: rows of frames it no longer
// holds whole are dropped while they are still in the buffer, as a streaming
// read would never have seen them. Rows already written stand.
void keepFramesBelow(int64_t knownFrames, Extraction* run) {
  while (run->frameCount > knownFrames && run->rowsBuffered > 0) {
    --run->frameCount;
    --run->rowsBuffered;
  }
}

// The row of the frame being handled is in the buffer: the frame counts, the
// rows go out when due and progress is shown. False once a write failed or
// a stop was asked for: the run ends after this frame.
bool frameDone(OutputFile* pOutFile, Extraction* run, bool writeNow) {
  ++run->rowsBuffered;
  if ((writeNow || run->rowsBuffered == rowsPerBuffer) && !writeRows(pOutFile, run)) {
    run->writeFailed = true;
    return false;
  }
  if (run->frameCount % 10 == 0) {
    sayProgress(run);
  }
  ++run->frameCount;
  return !stopRequested();
}

// Fetches the first row of every whole frame of a stored input by its
// offset, following the file as it grows or shrinks under the run. False
// when the file turned out to need a streaming read instead.
bool extractByOffset(InputFile* pInFile, OutputFile* pOutFile, Extraction* run) {
  int64_t knownFrames = -1; // whole frames of the input, as last seen
  for (;;) {
    unsigned char* const row = run->frameBuffer + run->rowsBuffered * frameWidth;
    const int64_t offset = frameOffset(run->frameCount);
    if (run->frameCount >= knownFrames) {
      // Caught up with the size: the file may have grown since.
      const int64_t size = inputSize(pInFile);
      if (size < 0) {
        run->readFailed = true;
        return true;
      }
      knownFrames = wholeFrames(size);
      if (run->frameCount > knownFrames) {
        keepFramesBelow(knownFrames, run);
        return true;
      }
      if (run->frameCount == knownFrames) {
        if (size > 0) {
          return true; // no further whole frame: a part-frame's bytes are not used
        }
        // Some files (in /proc, say) show a size of 0 whatever they hold.
        // One byte read tells an empty file from an unreadable one, or from
        // one that only a streaming read can follow.
        const int64_t probe = readRowAt(pInFile, row, 1, RowPlace{offset, 0, 0});
        if (probe <= 0) {
          run->readFailed = probe < 0;
          return true;
        }
        streamInput(pInFile);
        return false;
      }
    }
    const int64_t got =
        readRowAt(pInFile, row, frameWidth,
                  RowPlace{offset, static_cast<int64_t>(frameSize), frameOffset(knownFrames)});
    if (got < 0) {
      run->readFailed = true;
      return true;
    }
    if (got < frameWidth) { // the file shrank under the run
      const int64_t size = inputSize(pInFile);
      keepFramesBelow(size < 0 ? 0 : wholeFrames(size), run);
      return true;
    }
    if (!frameDone(pOutFile, run, false)) {
      return true;
    }
  }
}

// Reads a pipe, a device or a file without a size frame by frame, keeping
// only each frame's row.
void extractStream(InputFile* pInFile, OutputFile* pOutFile, Extraction* run) {
  for (;;) {
    const int64_t got = readStream(pInFile, run->frameBuffer, frameSize, frameWidth);
    if (got < 0) {
      run->readFailed = true;
      return;
    }
    if (got < static_cast<int64_t>(frameSize)) {
      return; // the end of the input; a trailing part-frame is dropped
    }
    // written before the next read overwrites it
    if (!frameDone(pOutFile, run, true)) {
      return;
    }
  }
}

} // namespace

int lumaExtract(int argc, char** argv) {
  Extraction run{};
  Console* const console = &run.console;
  console->flushedAt = -1;
  say(console, bannerText);
  if (argc != 3) {
    say(console, usageText);
    return exitUsageOrInput;
  }

  // The names are used as they stand: copying them could fail for memory,
  // and only the frame buffer may.
  const char* const inFileName = argv[1];
  InputFile* pInFile = nullptr;
  if (openInput(inFileName, &pInFile) != openDone) {
    sayName(console, inputOpenFormat, shownName(inFileName));
    return exitUsageOrInput;
  }

  const char* const outFileName = argv[2];
  OutputFile* pOutFile = nullptr;
  const OpenResult outOpen = openOutput(outFileName, pInFile, &pOutFile);
  if (outOpen != openDone || looksLikeAVideo(pInFile, pOutFile)) {
    sayName(console, outputOpenFormat, shownName(outFileName));
    if (outOpen == openDone) {
      abandonOutput(pOutFile);
    }
    closeInput(pInFile);
    return exitOutputOpen;
  }

  run.frameBuffer = static_cast<unsigned char*>(std::malloc(frameSize));
  if (run.frameBuffer == nullptr) {
    say(console, noMemoryText);
    closeInput(pInFile);
    abandonOutput(pOutFile);
    return exitNoMemory;
  }
  // Truncated only now that nothing stands in the run's way: a refused
  // output, or one whose run could not start, keeps what it held.
  if (!cutOutput(pOutFile, 0)) {
    sayName(console, outputOpenFormat, shownName(outFileName));
    std::free(run.frameBuffer);
    closeInput(pInFile);
    abandonOutput(pOutFile);
    return exitOutputOpen;
  }

  console->toTerminal = consoleIsTerminal();
  if (!inputIsStored(pInFile) || !extractByOffset(pInFile, pOutFile, &run)) {
    extractStream(pInFile, pOutFile, &run);
  }

  // Rows read before a read error stand; they are written like any others.
  if (!run.writeFailed && !writeRows(pOutFile, &run)) {
    run.writeFailed = true;
  }
  // A failed write, or a stop that ended a wait, can leave part of a row: a
  // stored output keeps the whole rows that the summary counts, and nothing
  // more.
  if (run.writeFailed || stopRequested()) {
    cutOutput(pOutFile, run.framesWritten * frameWidth);
  }
  std::free(run.frameBuffer);
  closeInput(pInFile);
  if (!closeOutput(pOutFile)) {
    run.writeFailed = true;
  }

  if (run.readFailed) {
    sayName(console, readErrorFormat, shownName(inFileName), inputErrorText(pInFile));
  }
  if (run.writeFailed) {
    sayName(console, writeErrorFormat, shownName(outFileName), outputErrorText(pOutFile));
  }
  say(console, summaryFormat, run.framesWritten);
  // A failed output is the graver fault: status 3 would promise that the
  // frames before the read error are all in the output.
  if (run.writeFailed) {
    return exitWriteError;
  }
  return run.readFailed ? exitReadError : exitSuccess;
}
