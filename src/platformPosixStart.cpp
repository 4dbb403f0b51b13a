// POSIX start-up of the process, stops asked for by signals, and what the
// routine asks of the console and the clock.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "lumaExtract.h"
#include "platformPosix.h"

namespace {

volatile sig_atomic_t stopSignal = 0; // the signal that asked the run to stop

// Descriptors that a stop must not wait on (a pipe, FIFO, socket, terminal
// or device, whose other end may have stopped), with their status flags.
struct Waitable {
  volatile sig_atomic_t fd; // -1: an empty slot
  int flags;
};
Waitable waitables[3] = {{-1, 0}, {-1, 0}, {-1, 0}};

void restoreWaitables() {
  for (const Waitable& waitable : waitables) {
    if (waitable.fd >= 0) {
      fcntl(waitable.fd, F_SETFL, waitable.flags);
    }
  }
}

// The first stop signal lets the run finish the frame it is handling; a
// call waiting on another program then returns at once, as the descriptors
// it may wait on no longer block. A second signal ends the run at once.
void onStop(int signalNumber) {
  if (stopSignal != 0) {
    restoreWaitables();
    signal(signalNumber, SIG_DFL);
    raise(signalNumber); // delivered as this handler returns
    return;
  }
  stopSignal = signalNumber;
  for (const Waitable& waitable : waitables) {
    if (waitable.fd >= 0) {
      fcntl(waitable.fd, F_SETFL, waitable.flags | O_NONBLOCK);
    }
  }
}

constexpr int stopSignals[] = {SIGTERM, SIGINT, SIGHUP};

void catchStops() {
  struct sigaction stop {};
  stop.sa_handler = onStop;
  sigemptyset(&stop.sa_mask);
  for (const int signalNumber : stopSignals) {
    sigaddset(&stop.sa_mask, signalNumber);
  }
  stop.sa_flags = 0; // no restart: a call waiting on a pipe returns
  for (const int signalNumber : stopSignals) {
    struct sigaction before {};
    // one ignored from the start (nohup) stays ignored
    if (sigaction(signalNumber, nullptr, &before) == 0 && before.sa_handler != SIG_IGN) {
      sigaction(signalNumber, &stop, nullptr);
    }
  }
}

} // namespace

void noteWaitable(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  for (Waitable& waitable : waitables) {
    if (flags >= 0 && waitable.fd < 0) {
      waitable.flags = flags;
      waitable.fd = fd; // last: a signal may come at any time
      return;
    }
  }
}

void forgetWaitable(int fd) {
  for (Waitable& waitable : waitables) {
    if (waitable.fd == fd) {
      fcntl(fd, F_SETFL, waitable.flags);
      waitable.fd = -1;
    }
  }
}

bool stopRequested() { return stopSignal != 0; }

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
  struct stat console {};
  if (fstat(STDOUT_FILENO, &console) == 0 && !S_ISREG(console.st_mode)) {
    noteWaitable(STDOUT_FILENO);
  }
  catchStops();
  const int status = lumaExtract(argc, argv);
  if (stopSignal != 0) {
    // Ends as the signal ends a process, so a script sees what it would
    // have seen without the orderly stop.
    const int signalNumber = stopSignal;
    restoreWaitables();
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
  }
  return status;
}
