#include "lumaExtract.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "frameGeometry.h"
#include "platform.h"

namespace {

// Holds one whole frame for a streamed input. For a regular file, where only
// the rows are fetched, the same memory collects rows for block writes.
unsigned char* frameBuffer = nullptr;

constexpr size_t rowsPerBuffer = frameSize / frameWidth;

// Each message is flushed at once. A console that can no longer be written
// to is ignored: the output file is what the run is for.
[[gnu::format(printf, 1, 2)]] void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

// On a terminal every progress line shows at once. Elsewhere (a log, a pipe)
// the same lines are flushed at most ten times a second, the first at once,
// so a captured console does not cost a system call every tenth frame.
void sayProgress(int64_t frameCount, bool toTerminal, int64_t* flushedAt) {
  std::printf(progressFormat, frameCount);
  const int64_t now = monotonicMilliseconds();
  if (toTerminal || *flushedAt < 0 || now - *flushedAt >= 100) {
    std::fflush(stdout);
    *flushedAt = now;
  }
}

// A row file is 1620 times smaller than its video. An existing regular file
// that holds a whole frame and is larger than a regular input cannot be rows
// of that input: it is most likely a video given in the output's place, and
// truncating it would destroy it.
bool looksLikeAVideo(const InputFile* pInFile, const OutputFile* pOutFile) {
  return pInFile->isRegular && pOutFile->isRegular &&
         pOutFile->sizeBefore >= static_cast<int64_t>(frameSize) && pOutFile->sizeBefore > inputSize(pInFile);
}

// Writes the buffered rows. Counts only whole rows that reached the output;
// false if any byte did not.
bool flushRows(OutputFile* pOutFile, size_t* rowsBuffered, int64_t* framesWritten) {
  const size_t length = *rowsBuffered * frameWidth;
  const size_t written = writeAll(pOutFile, frameBuffer, length);
  *framesWritten += static_cast<int64_t>(written / frameWidth);
  *rowsBuffered = 0;
  return written == length;
}

// A regular input that shrank under the run: rows of frames it no longer
// holds whole are dropped while they are still in the buffer, as a streaming
// read would never have seen them. Rows already written stand.
void keepFramesBelow(int64_t knownFrames, int64_t* frameCount, size_t* rowsBuffered) {
  while (*frameCount > knownFrames && *rowsBuffered > 0) {
    --*frameCount;
    --*rowsBuffered;
  }
}

} // namespace

int lumaExtract(int argc, char** argv) {
  int64_t frameCount = 0;    // frames handled; the index of the one being handled
  int64_t framesWritten = 0; // frames whose row reached the output
  say("Zandrel Video Watermark Extraction Tool (11-12-2014)\n");

  if (argc != 3) {
    say("Extracts luma data from a given .yuv file\n");
    say("Parameter 1: input filename with .yuv extension\n");
    say("Parameter 2: output filename (.luma)\n");
    return exitUsageOrInput;
  }

  // The names are used as they stand: copying them could fail for memory,
  // and only the frame buffer may.
  const char* const inFileName = argv[1];
  InputFile inFile{};
  InputFile* const pInFile = &inFile;
  if (openInput(inFileName, pInFile) != openDone) {
    say("Input file \"%s\" not found\n", shownName(inFileName));
    return exitUsageOrInput;
  }

  const char* const outFileName = argv[2];
  OutputFile outFile{};
  OutputFile* const pOutFile = &outFile;
  const OpenResult outOpen = openOutput(outFileName, pInFile, pOutFile);
  if (outOpen != openDone || looksLikeAVideo(pInFile, pOutFile) || !cutOutput(pOutFile, 0)) {
    say("Output file \"%s\" cannot be opened for writing", shownName(outFileName));
    if (outOpen == openDone) {
      closeOutput(pOutFile);
    }
    closeInput(pInFile);
    return exitOutputOpen;
  }

  frameBuffer = static_cast<unsigned char*>(std::malloc(frameSize));
  if (frameBuffer == nullptr) {
    say("Not enough memory for a frame buffer\n");
    closeInput(pInFile);
    closeOutput(pOutFile);
    return exitNoMemory;
  }

  bool readFailed = false;
  bool writeFailed = false;
  size_t rowsBuffered = 0;
  const bool toTerminal = consoleIsTerminal();
  int64_t progressFlushedAt = -1;
  int64_t knownFrames = -1; // complete frames of a regular input, as last seen
  for (;;) {
    unsigned char* const row = frameBuffer + rowsBuffered * frameWidth;
    if (pInFile->isRegular) {
      const int64_t offset = frameOffset(frameCount);
      if (frameCount >= knownFrames) {
        // Caught up with the size: the file may have grown since.
        const int64_t size = inputSize(pInFile);
        if (size < 0) {
          readFailed = true;
          break;
        }
        knownFrames = wholeFrames(size);
        if (frameCount > knownFrames) {
          keepFramesBelow(knownFrames, &frameCount, &rowsBuffered);
          break;
        }
        if (frameCount == knownFrames) {
          if (size > 0) {
            break; // no further whole frame: a part-frame's bytes are not used
          }
          // Some files (in /proc, say) show a size of 0 whatever they hold.
          // One byte read tells an empty file from an unreadable one, or
          // from one that only a streaming read can follow.
          const int64_t probe = readRowAt(pInFile, row, 1, offset, 0, 0);
          if (probe <= 0) {
            readFailed = probe < 0;
            break;
          }
          pInFile->isRegular = false; // nothing was read from its position yet
          continue;
        }
      }
      const int64_t got = readRowAt(pInFile, row, frameWidth, offset, static_cast<int64_t>(frameSize),
                                    frameOffset(knownFrames));
      if (got < 0) {
        readFailed = true;
        break;
      }
      if (got < frameWidth) { // the file shrank under the run
        const int64_t size = inputSize(pInFile);
        keepFramesBelow(size < 0 ? 0 : wholeFrames(size), &frameCount, &rowsBuffered);
        break;
      }
    } else {
      // only the row is kept of a streamed frame
      const int64_t got = readStream(pInFile, frameBuffer, frameSize, frameWidth);
      if (got < 0) {
        readFailed = true;
        break;
      }
      if (got < static_cast<int64_t>(frameSize)) {
        break; // the end of the input; a trailing part-frame is dropped
      }
    }
    ++rowsBuffered;
    // A streamed frame's row is written before the next read overwrites it.
    if ((rowsBuffered == rowsPerBuffer || !pInFile->isRegular) &&
        !flushRows(pOutFile, &rowsBuffered, &framesWritten)) {
      writeFailed = true;
      break;
    }
    if (frameCount % 10 == 0) {
      sayProgress(frameCount, toTerminal, &progressFlushedAt);
    }
    ++frameCount;
  }

  // Rows read before a read error stand; they are written like any others.
  if (!writeFailed && !flushRows(pOutFile, &rowsBuffered, &framesWritten)) {
    writeFailed = true;
  }
  // A failed write can leave part of a row: the output keeps the whole rows
  // that the summary counts, and nothing more.
  if (writeFailed) {
    cutOutput(pOutFile, framesWritten * frameWidth);
  }
  std::free(frameBuffer);
  frameBuffer = nullptr;
  closeInput(pInFile);
  if (!closeOutput(pOutFile)) {
    writeFailed = true;
  }

  if (readFailed) {
    say("Input file \"%s\" cannot be read\n", shownName(inFileName));
  }
  if (writeFailed) {
    say("Output file \"%s\" cannot be written\n", shownName(outFileName));
  }
  say(summaryFormat, framesWritten);
  // A failed output is the graver fault: status 3 would promise that the
  // frames before the read error are all in the output.
  if (writeFailed) {
    return exitWriteError;
  }
  return readFailed ? exitReadError : exitSuccess;
}
