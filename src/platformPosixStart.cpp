// POSIX start-up of the process, stops asked for by signals, waits that a
// stop ends, and what the routine asks of the console and the clock.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "lumaExtract.h"
#include "objectAddress.h"
#include "platform.h"
#include "platformPosix.h"
#include "platformPosixSystem.h"

namespace {

volatile sig_atomic_t stopSignal = 0; // the signal that asked the run to stop
// When it came, in nanoseconds. Written only by the handler, which the stop
// signals do not interrupt, and read only there.
volatile int64_t stopAt = 0;

// Copies of one stop that come this close together are one stop: `timeout`
// signals the run and then its process group, and a batch system may signal
// both a step and its launcher. A second stop sent later ends the run at once.
constexpr int64_t sameStopNanoseconds = 100000000;

// While the output is flushed to storage the kernel holds signals until the
// flush is done: copies of a stop sent while a flush that the stop started
// goes on come only then, however late. When the flush began, and whether
// it goes on; written by the run, read by the handler.
volatile sig_atomic_t flushing = 0;
volatile int64_t flushStartedAt = 0;

// Whether a stop that comes now may be a copy of the first that the flush
// held back: the flush is going on, and began soon after the first stop.
bool heldByTheFlush() {
  return flushing != 0 && flushStartedAt >= stopAt && flushStartedAt - stopAt < sameStopNanoseconds;
}

constexpr int stopSignals[] = {SIGTERM, SIGINT, SIGHUP};
sigset_t stopSet; // the stop signals, blocked around the check before a wait

// Whether standard output may wait on another program, as found at start.
bool consoleWaits = false;

// The first stop signal lets the run finish the frame it is handling; a
// wait on another program then ends, as waitReady sees the stop. A second
// signal ends the run at once. The handler touches no descriptor.
void onStop(int signalNumber) {
  const int savedErrno = errno;
  const int64_t now = monotonicNanoseconds(); // clock_gettime may be called here
  if (stopSignal == 0) {
    stopAt = now;
    stopSignal = signalNumber;
  } else if (now - stopAt > sameStopNanoseconds && !heldByTheFlush() && getpid() == 1) {
    _exit(128 + signalNumber); // process 1 cannot die of the signal itself
  } else if (now - stopAt > sameStopNanoseconds && !heldByTheFlush()) {
    signal(signalNumber, SIG_DFL);
    raise(signalNumber); // delivered as this handler returns
  }
  errno = savedErrno;
}

void catchStops() {
  sigemptyset(&stopSet);
  for (const int signalNumber : stopSignals) {
    sigaddset(&stopSet, signalNumber);
  }
  struct sigaction stop {};
  stop.sa_handler = onStop;
  stop.sa_mask = stopSet;
  stop.sa_flags = 0; // no restart: a call that waits anyway returns
  for (const int signalNumber : stopSignals) {
    struct sigaction before {};
    // one ignored from the start (nohup) stays ignored
    if (sigaction(signalNumber, nullptr, &before) == 0 && before.sa_handler != SIG_IGN) {
      sigaction(signalNumber, &stop, nullptr);
    }
  }
}

} // namespace

bool makeNonBlocking(int fd, const struct stat& status) {
  if (mayShareStandardFile(status)) {
    return false; // its flags are the parent's
  }
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

namespace {

// What is left of a wait until `deadline`.
timespec timeLeft(int64_t deadline) {
  const int64_t rest = deadline - monotonicNanoseconds();
  timespec left{};
  left.tv_sec = rest > 0 ? static_cast<time_t>(rest / 1000000000) : 0;
  left.tv_nsec = rest > 0 ? static_cast<long>(rest % 1000000000) : 0;
  return left;
}

} // namespace

bool waitReady(int fd, bool forWriting, int64_t limit) {
  const int64_t deadline = monotonicNanoseconds() + limit;
  // The stop signals are blocked from the check until the wait unblocks
  // them as it starts: one that comes between the two is not missed.
  sigset_t before;
  sigprocmask(SIG_BLOCK, &stopSet, &before);
  int found = -1;
  while (found < 0 && !(limit < 0 && stopRequested())) {
    const timespec left = limit < 0 ? timespec{} : timeLeft(deadline);
    found = waitForDescriptor(fd, forWriting, limit < 0 ? nullptr : &left, &before);
    if (found < 0 && errno != EINTR) {
      found = 1; // an error that the call itself will report
    }
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
  return found > 0; // 0: the limit passed
}

bool stopRequested() { return stopSignal != 0; }

void markFlush(bool started) {
  if (started) {
    flushStartedAt = monotonicNanoseconds();
  }
  flushing = started ? 1 : 0;
}

// Names are bytes here, printed as they are.
const char* shownName(const char* fileName) {
  static char shown[urlCapacity];
  if (!namesObject(fileName)) {
    return fileName;
  }
  maskUrl(fileName, shown, sizeof shown);
  return shown;
}

bool consoleIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

// The console is shared with the parent and the programs after the run, so
// its flags stay as they are: a wait for it happens in waitReady, and each
// write is at most what a ready pipe takes without waiting. After a stop,
// text goes out only where it can at once.
void writeConsole(const char* text, size_t length) {
  size_t done = 0;
  while (done < length) {
    if (consoleWaits && !waitReady(STDOUT_FILENO, true, stopRequested() ? 0 : -1)) {
      return;
    }
    const size_t piece = length - done < PIPE_BUF ? length - done : PIPE_BUF;
    const ssize_t put = write(STDOUT_FILENO, text + done, consoleWaits ? piece : length - done);
    if (put < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (put <= 0) {
      return; // a console that went away is no reason to stop the run
    }
    done += static_cast<size_t>(put);
  }
}

int64_t monotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void pauseFor(int64_t nanoseconds) {
  const timespec pause{static_cast<time_t>(nanoseconds / 1000000000),
                       static_cast<long>(nanoseconds % 1000000000)};
  nanosleep(&pause, nullptr);
}

int main(int argc, char** argv) {
  // A console that went away must not end the run: writes to it then fail
  // quietly, and a closed output pipe shows as a write error. A file-size
  // limit (ulimit -f) likewise fails the write that passes it, like a full
  // disk, instead of killing the run.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  // Keep the standard descriptors taken, so that neither file opened later
  // becomes standard output and receives the console text. The placeholder
  // is a socket that is connected to nothing: /dev/stdin or /dev/stdout then
  // names no file that can be opened, as the stream was closed.
  for (int fd = 0; fd < 3; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && socket(AF_UNIX, SOCK_STREAM, 0) < 0) {
      return exitUsageOrInput;
    }
  }
  struct stat console {};
  consoleWaits = fstat(STDOUT_FILENO, &console) == 0 && waits(console);
  catchStops();
  const int status = lumaExtract(argc, argv);
  if (stopSignal != 0) {
    // Ends as the signal ends a process, so a script sees what it would
    // have seen without the orderly stop.
    const int signalNumber = stopSignal;
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
    // Still here: the signal's default action does nothing to this process
    // (process 1 of a container or PID namespace), so its status says it.
    return 128 + signalNumber;
  }
  return status;
}
