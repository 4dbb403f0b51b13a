// The run, step by step: the banner and the arguments, opening both files
// and whatever can refuse the run before the output is truncated, the
// frame loop (rows by offset from a stored file, whole frames from a
// stream), then the rows still buffered, the release of both files, the
// messages and the status. Everything the system does is behind platform.h.
#include "lumaExtract.h"

#include <cstdlib>

#include "console.h"
#include "frameGeometry.h"
#include "messages.h"
#include "platform.h"

namespace {

constexpr size_t rowsPerBuffer = frameSize / frameWidth;

// What the run holds and carries from frame to frame.
struct Extraction {
  // The names are used as they stand: copying them could fail for memory,
  // and only the frame buffer may.
  const char* inFileName;
  const char* outFileName;
  InputFile* pInFile;
  OutputFile* pOutFile;
  bool started; // the output was truncated: it is closed, not abandoned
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

// A row file is 1620 times smaller than its video. An existing stored file
// that holds a whole frame and is larger than a stored input cannot be rows
// of that input: it is most likely a video given in the output's place, and
// truncating it would destroy it.
bool looksLikeAVideo(const Extraction* run) {
  const int64_t found = outputSizeFound(run->pOutFile);
  return inputIsStored(run->pInFile) && found >= static_cast<int64_t>(frameSize) &&
         found > inputSize(run->pInFile);
}

// Opens the input, allocates the frame buffer, opens the output and
// refuses what must be refused; the output is truncated only then, so a
// refused output keeps what it held. The buffer comes before the output so
// that a run short of memory never makes an output it would have to remove
// again by name. Returns the status of a run that cannot start, after its
// message, or exitSuccess.
int startRun(Extraction* run) {
  if (openInput(run->inFileName, &run->pInFile) != openDone) {
    sayName(&run->console, inputOpenFormat, shownName(run->inFileName));
    return exitUsageOrInput;
  }
  run->frameBuffer = static_cast<unsigned char*>(std::malloc(frameSize));
  if (run->frameBuffer == nullptr) {
    say(&run->console, noMemoryText);
    return exitNoMemory;
  }
  if (openOutput(run->outFileName, run->pInFile, &run->pOutFile) != openDone || looksLikeAVideo(run)) {
    sayName(&run->console, outputOpenFormat, shownName(run->outFileName));
    return exitOutputOpen;
  }
  if (!cutOutput(run->pOutFile, 0)) {
    sayName(&run->console, outputOpenFormat, shownName(run->outFileName));
    return exitOutputOpen;
  }
  run->started = true;
  run->console.toTerminal = consoleIsTerminal();
  return exitSuccess;
}

// Writes the buffered rows. Counts only whole rows that reached the output;
// false if any byte did not, unless a stop ended a wait on a pipe.
bool writeRows(Extraction* run) {
  const size_t length = run->rowsBuffered * frameWidth;
  const size_t written = writeAll(run->pOutFile, run->frameBuffer, length, frameWidth);
  run->framesWritten += static_cast<int64_t>(written / frameWidth);
  run->rowsBuffered = 0;
  return written == length || (stopRequested() && stopCutsShort(run->pOutFile));
}

// A stored input that shrank under the run: rows of frames it no longer
// holds whole are dropped while they are still in the buffer, as a streaming
// read would never have seen them. Rows already written stand.
void keepFramesBelow(int64_t knownFrames, Extraction* run) {
  const int64_t dropped =
      rowsPastTheEnd(run->frameCount, static_cast<int64_t>(run->rowsBuffered), knownFrames);
  run->frameCount -= dropped;
  run->rowsBuffered -= static_cast<size_t>(dropped);
}

// The row of the frame being handled is in the buffer: the frame counts, the
// rows go out when due and progress is shown. False once a write failed or
// a stop was asked for: the run ends after this frame.
bool frameDone(Extraction* run, bool writeNow) {
  ++run->rowsBuffered;
  if ((writeNow || run->rowsBuffered == rowsPerBuffer) && !writeRows(run)) {
    run->writeFailed = true;
    return false;
  }
  if (run->frameCount % 10 == 0) {
    sayProgress(&run->console, run->frameCount);
  }
  ++run->frameCount;
  return !stopRequested();
}

// What a stored input's size says once the run has caught up with it.
enum SizeSays {
  moreFrames,  // whole frames lie ahead
  endOfFrames, // the end, a read error or a shrunk file: the run ends here
  mustStream,  // a size of 0 on a file that holds data: read it as a stream
};

// Looks at the size again, since the file may have grown or shrunk.
SizeSays checkSize(Extraction* run, int64_t* knownFrames) {
  const int64_t size = inputSize(run->pInFile);
  if (size < 0) {
    run->readFailed = true;
    return endOfFrames;
  }
  *knownFrames = wholeFrames(size);
  if (run->frameCount > *knownFrames) {
    keepFramesBelow(*knownFrames, run);
    return endOfFrames;
  }
  if (run->frameCount < *knownFrames) {
    return moreFrames;
  }
  if (size > 0) {
    return endOfFrames; // no further whole frame: a part-frame's bytes are not used
  }
  // Some files (in /proc, say) show a size of 0 whatever they hold. One byte
  // read tells an empty file from an unreadable one, or from one that only
  // a streaming read can follow.
  unsigned char* const row = run->frameBuffer + run->rowsBuffered * frameWidth;
  const int64_t probe = readRowAt(run->pInFile, row, 1, RowPlace{frameOffset(run->frameCount), 0, 0});
  run->readFailed = probe < 0;
  if (probe <= 0) {
    return endOfFrames;
  }
  streamInput(run->pInFile);
  return mustStream;
}

// Fetches the first row of every whole frame of a stored input by its
// offset, following the file as it grows or shrinks under the run. False
// when the file turned out to need a streaming read instead.
bool extractByOffset(Extraction* run) {
  int64_t knownFrames = -1; // whole frames of the input, as last seen
  for (;;) {
    // caught up with the size: the file may have grown since
    const SizeSays says = run->frameCount < knownFrames ? moreFrames : checkSize(run, &knownFrames);
    if (says != moreFrames) {
      return says == endOfFrames;
    }
    unsigned char* const row = run->frameBuffer + run->rowsBuffered * frameWidth;
    const RowPlace place{frameOffset(run->frameCount), static_cast<int64_t>(frameSize),
                         frameOffset(knownFrames)};
    const int64_t got = readRowAt(run->pInFile, row, frameWidth, place);
    if (got < 0) {
      run->readFailed = true;
      return true;
    }
    if (got < frameWidth) { // the file shrank under the run
      const int64_t size = inputSize(run->pInFile);
      keepFramesBelow(size < 0 ? 0 : wholeFrames(size), run);
      return true;
    }
    if (!frameDone(run, false)) {
      return true;
    }
  }
}

// Reads a pipe, a device or a file without a size frame by frame, keeping
// only each frame's row.
void extractStream(Extraction* run) {
  for (;;) {
    const int64_t got = readStream(run->pInFile, run->frameBuffer, frameSize, frameWidth);
    if (got < 0) {
      run->readFailed = true;
      return;
    }
    if (got < static_cast<int64_t>(frameSize)) {
      return; // the end of the input; a trailing part-frame is dropped
    }
    // written before the next read overwrites it
    if (!frameDone(run, true)) {
      return;
    }
  }
}

// The frame loop, then the rows still buffered: rows read before a read
// error stand and are written like any others.
void extract(Extraction* run) {
  if (!inputIsStored(run->pInFile) || !extractByOffset(run)) {
    extractStream(run);
  }
  if (!run->writeFailed && !writeRows(run)) {
    run->writeFailed = true;
  }
  // A failed write, or a stop that ended a wait, can leave part of a row: a
  // stored output keeps the whole rows that the summary counts, and nothing
  // more; one that cannot be cut back holds more than it says.
  if ((run->writeFailed || stopRequested()) && !cutOutput(run->pOutFile, run->framesWritten * frameWidth)) {
    run->writeFailed = true;
  }
}

// Releases what the run holds, in the order frame buffer, input, output,
// however far it came. An output of a run that started is flushed and
// closed; one whose run could not start is abandoned.
void release(Extraction* run) {
  std::free(run->frameBuffer);
  if (run->pInFile != nullptr) {
    closeInput(run->pInFile);
  }
  if (run->pOutFile != nullptr && !run->started) {
    abandonOutput(run->pOutFile);
  } else if (run->pOutFile != nullptr && !closeOutput(run->pOutFile)) {
    run->writeFailed = true;
  }
}

// The errors of a run that started, its summary and its status.
int report(Extraction* run) {
  if (run->readFailed) {
    sayName(&run->console, readErrorFormat, shownName(run->inFileName), inputErrorText(run->pInFile));
  }
  if (run->writeFailed) {
    sayName(&run->console, writeErrorFormat, shownName(run->outFileName), outputErrorText(run->pOutFile));
  }
  say(&run->console, summaryFormat, run->framesWritten);
  // A failed output is the graver fault: status 3 would promise that the
  // frames before the read error are all in the output.
  if (run->writeFailed) {
    return exitWriteError;
  }
  return run->readFailed ? exitReadError : exitSuccess;
}

} // namespace

int lumaExtract(int argc, char** argv) {
  Extraction run{};
  startConsole(&run.console);
  say(&run.console, bannerText);
  if (argc != 3) {
    say(&run.console, usageText);
    return exitUsageOrInput;
  }
  run.inFileName = argv[1];
  run.outFileName = argv[2];
  const int status = startRun(&run);
  if (status == exitSuccess) {
    extract(&run);
  }
  release(&run);
  return status == exitSuccess ? report(&run) : status;
}
