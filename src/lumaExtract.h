// The extraction command: the process's start-up calls it once with the
// command line and returns its result as the exit status.
#pragma once

enum ExitStatus {
  exitSuccess = 0,      // every complete frame was written and the summary printed
  exitUsageOrInput = 1, // wrong argument count, or the input cannot be opened
  exitOutputOpen = 2,   // the output cannot be opened, or it is the input
  exitReadError = 3,    // reading the input failed; the frames before it stand
  exitWriteError = 4,   // writing, flushing or closing the output failed
  exitNoMemory = 5,     // the frame buffer could not be allocated
};

// File names are UTF-8 (on Windows the start-up converts them).
int lumaExtract(int argc, char** argv);
