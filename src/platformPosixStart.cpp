// POSIX start-up of the process, and what the routine asks of the console
// and the clock.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>

#include "lumaExtract.h"
#include "platform.h"

// Names are bytes here, printed as they are.
const char* shownName(const char* fileName) { return fileName; }

bool consoleIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

int64_t monotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int main(int argc, char** argv) {
  // A console that went away must not end the run: writes to it then fail
  // quietly, and a closed output pipe shows as a write error. A file-size
  // limit (ulimit -f) likewise fails the write that passes it, like a full
  // disk, instead of killing the run.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  // Keep the standard descriptors taken, so that neither file opened later
  // becomes standard output and receives the console text.
  for (int fd = 0; fd < 3; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) < 0) {
      return exitUsageOrInput;
    }
  }
  return lumaExtract(argc, argv);
}
