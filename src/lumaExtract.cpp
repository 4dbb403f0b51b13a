#include "lumaExtract.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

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
void sayProgress(int32_t frameCount, bool toTerminal, int64_t* flushedAt) {
  std::printf("frame# %d:\r", static_cast<int>(frameCount));
  const int64_t now = monotonicMilliseconds();
  if (toTerminal || *flushedAt < 0 || now - *flushedAt >= 100) {
    std::fflush(stdout);
    *flushedAt = now;
  }
}

// Writes the buffered rows. Counts only whole rows that reached the output;
// false if any byte did not.
bool flushRows(OutputFile* pOutFile, size_t* rowsBuffered, int32_t* framesWritten) {
  const size_t length = *rowsBuffered * frameWidth;
  const size_t written = writeAll(pOutFile, frameBuffer, length);
  *framesWritten += static_cast<int32_t>(written / frameWidth);
  *rowsBuffered = 0;
  return written == length;
}

// A regular input that shrank under the run: rows of frames it no longer
// holds whole are dropped while they are still in the buffer, as a streaming
// read would never have seen them. Rows already written stand.
void keepFramesBelow(int64_t knownFrames, int32_t* frameCount, size_t* rowsBuffered) {
  while (*frameCount > knownFrames && *rowsBuffered > 0) {
    --*frameCount;
    --*rowsBuffered;
  }
}

} // namespace

int lumaExtract(int argc, char** argv) {
  int32_t frameCount = 0;    // frames handled; the index of the one being handled
  int32_t framesWritten = 0; // frames whose row reached the output
  say("Zandrel Video Watermark Extraction Tool (11-12-2014)\n");

  if (argc != 3) {
    say("Extracts luma data from a given .yuv file\n");
    say("Parameter 1: input filename with .yuv extension\n");
    say("Parameter 2: output filename (.luma)\n");
    return exitUsageOrInput;
  }

  const std::string inFileName = argv[1];
  InputFile inFile{};
  InputFile* const pInFile = &inFile;
  if (openInput(inFileName.c_str(), pInFile) != openDone) {
    say("Input file \"%s\" not found\n", inFileName.c_str());
    return exitUsageOrInput;
  }

  const std::string outFileName = argv[2];
  OutputFile outFile{};
  OutputFile* const pOutFile = &outFile;
  if (openOutput(outFileName.c_str(), pInFile, pOutFile) != openDone) {
    say("Output file \"%s\" cannot be opened for writing", outFileName.c_str());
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
      const int64_t offset = static_cast<int64_t>(frameCount) * static_cast<int64_t>(frameSize);
      if (frameCount >= knownFrames) {
        // Caught up with the size: the file may have grown since.
        const int64_t size = inputSize(pInFile);
        if (size < 0) {
          readFailed = true;
          break;
        }
        knownFrames = size / static_cast<int64_t>(frameSize);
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
                                    knownFrames * static_cast<int64_t>(frameSize));
      if (got < 0) {
        readFailed = true;
        break;
      }
      if (got < frameWidth) { // the file shrank under the run
        const int64_t size = inputSize(pInFile);
        keepFramesBelow(size < 0 ? 0 : size / static_cast<int64_t>(frameSize), &frameCount, &rowsBuffered);
        break;
      }
    } else {
      const int64_t got = readStream(pInFile, frameBuffer, frameSize);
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
  std::free(frameBuffer);
  frameBuffer = nullptr;
  closeInput(pInFile);
  if (!closeOutput(pOutFile)) {
    writeFailed = true;
  }

  if (readFailed) {
    say("Input file \"%s\" cannot be read\n", inFileName.c_str());
  }
  if (writeFailed) {
    say("Output file \"%s\" cannot be written\n", outFileName.c_str());
  }
  say("frames written: %d\n", static_cast<int>(framesWritten));
  if (readFailed) {
    return exitReadError;
  }
  return writeFailed ? exitWriteError : exitSuccess;
}
