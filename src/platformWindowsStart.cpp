// Windows start-up of the process, stops asked for by console events, and
// what the routine asks of the console, the clock and the system's messages.
#include <io.h>

#include <cstdio>
#include <cstring>

#include "lumaExtract.h"
#include "platform.h"
#include "platformWindows.h"

namespace {

// STATUS_CONTROL_C_EXIT: how a console program ends when Ctrl-C stops it.
constexpr UINT stoppedExitCode = 0xC000013Au;

volatile LONG stopEvent = -1; // the console event that asked for a stop
volatile LONG64 stopAt = 0;   // when, in nanoseconds
volatile LONG runEnded = 0;
volatile LONG transfer = noTransfer; // what the main thread is doing, as a Transfer
HANDLE mainThread = nullptr;

// Copies of one stop that come this close together are one stop (`timeout`
// under wine sends two); a second stop sent later ends the run at once.
constexpr int64_t sameStopNanoseconds = 100000000;

// While the main thread waits on a pipe or device after a stop, that wait
// is cancelled, again and again, since a cancel that comes just before the
// wait begins has nothing to cancel. The state changes from waiting to
// cancelling and back make the handshake: the main thread cannot leave the
// wait and start another transfer while a cancel is on its way.
[[noreturn]] void endAtOnce();
DWORD WINAPI cancelWaits(void*) {
  while (runEnded == 0) {
    if (mainThread == nullptr && transfer == waitTransfer) {
      endAtOnce(); // no handle to cancel the wait with: the stop still ends it
    }
    if (InterlockedCompareExchange(&transfer, cancellingTransfer, waitTransfer) == waitTransfer) {
      CancelSynchronousIo(mainThread);
      InterlockedExchange(&transfer, waitTransfer);
    }
    Sleep(10);
  }
  return 0;
}

// Ends the process at once, but never inside a stored write: it waits for
// one under way (as long as a stored write can take, but not forever: two
// seconds by the clock) and lets no other begin.
[[noreturn]] void endAtOnce() {
  const int64_t deadline = monotonicNanoseconds() + 2000000000;
  while (InterlockedCompareExchange(&transfer, endingTransfer, noTransfer) != noTransfer &&
         InterlockedCompareExchange(&transfer, endingTransfer, waitTransfer) != waitTransfer &&
         monotonicNanoseconds() < deadline) {
    Sleep(1);
  }
  ExitProcess(stoppedExitCode);
}

// Ctrl-C, Ctrl-Break or the console being closed: the run finishes the frame
// it is handling, writes its rows and prints its summary. A second event
// ends the process at once. When the console is closed, the process ends as
// soon as the handler returns, so it waits for the run, as long as Windows
// lets it.
BOOL WINAPI onConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  // The first stop's time is stored before the stop is published, so that
  // an event that finds the stop finds its time too.
  const int64_t now = monotonicNanoseconds();
  InterlockedCompareExchange64(&stopAt, now, 0);
  if (InterlockedCompareExchange(&stopEvent, static_cast<LONG>(event), -1) != -1) {
    if (now - stopAt > sameStopNanoseconds) {
      endAtOnce();
    }
    return TRUE;
  }
  const HANDLE canceller = CreateThread(nullptr, 0, cancelWaits, nullptr, 0, nullptr);
  if (canceller == nullptr) {
    cancelWaits(nullptr); // no thread to spare: this one cancels until the run ends
  } else {
    CloseHandle(canceller);
  }
  // Windows ends the process once this returns after a close: the run has
  // about five seconds.
  const int64_t deadline = now + 4500000000;
  while (event == CTRL_CLOSE_EVENT && runEnded == 0 && monotonicNanoseconds() < deadline) {
    Sleep(10);
  }
  return TRUE;
}

// Whether standard output is a pipe or device, whose writes wait on another
// program; a real console or a file never holds the run.
bool consoleWaits() {
  static const int waits = [] {
    const HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    const DWORD type = GetFileType(console);
    return type != FILE_TYPE_DISK && type != FILE_TYPE_UNKNOWN && GetConsoleMode(console, &mode) == 0 ? 1 : 0;
  }();
  return waits != 0;
}

} // namespace

void enterTransfer(Transfer kind) {
  // Waits only while a cancel of the last wait is under way, or for ever
  // once the process is ending at a second stop.
  while (InterlockedCompareExchange(&transfer, kind, noTransfer) != noTransfer) {
    Sleep(0);
  }
}

void leaveTransfer() {
  for (;;) {
    const LONG kind = transfer;
    if (kind == endingTransfer) {
      Sleep(INFINITE); // the stop's thread is ending the process
    }
    if (kind != cancellingTransfer && InterlockedCompareExchange(&transfer, noTransfer, kind) == kind) {
      return;
    }
    Sleep(0);
  }
}

void writeConsole(const char* text, size_t length) {
  const bool cancellable = consoleWaits();
  enterTransfer(cancellable ? waitTransfer : storedTransfer);
  std::fwrite(text, 1, length, stdout);
  std::fflush(stdout);
  leaveTransfer();
}

bool stopRequested() { return stopEvent != -1; }

const char* errorText(DWORD error) {
  static wchar_t wide[512];
  static char text[4 * 512];
  const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                      error, 0, wide, sizeof wide / sizeof wide[0], nullptr);
  if (length == 0 || WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length) + 1, text, sizeof text,
                                         nullptr, nullptr) == 0) {
    std::snprintf(text, sizeof text, "error %lu", static_cast<unsigned long>(error));
    return text;
  }
  for (size_t end = std::strlen(text);
       end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n' || text[end - 1] == ' ');) {
    text[--end] = 0;
  }
  return text;
}

bool consoleIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

int64_t monotonicNanoseconds() {
  static LARGE_INTEGER frequency{};
  if (frequency.QuadPart == 0) {
    QueryPerformanceFrequency(&frequency);
  }
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  const int64_t ticks = now.QuadPart;
  const int64_t perSecond = frequency.QuadPart;
  return ticks / perSecond * 1000000000 + ticks % perSecond * 1000000000 / perSecond;
}

void pauseFor(int64_t nanoseconds) { Sleep(static_cast<DWORD>((nanoseconds + 999999) / 1000000)); }

// Takes the UTF-16 command line, so that any file name works, and hands the
// routine generalised UTF-8, in buffers of its own: the start-up allocates
// nothing that could fail. Names are printed as UTF-8, so a real console is
// switched to that code page for the run.
int wmain(int argc, wchar_t** argv) {
  static char argumentBytes[4 * commandLineUnits];
  static char* arguments[commandLineUnits + 1];
  size_t used = 0;
  for (int i = 0; i < argc; ++i) {
    const size_t room = sizeof argumentBytes - used;
    const size_t length = encodeName(reinterpret_cast<const char16_t*>(argv[i]), argumentBytes + used, room);
    if (static_cast<size_t>(i) >= commandLineUnits || room == 0 || (length == 0 && argv[i][0] != 0)) {
      argc = 0; // more than Windows passes: the routine shows its usage
      break;
    }
    arguments[i] = argumentBytes + used;
    argumentBytes[used + length] = 0;
    used += length + 1;
  }
  arguments[argc] = nullptr; // argv ends with a null pointer, as C's does

  DWORD mode = 0;
  const bool onConsole = GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
  const UINT codePage = GetConsoleOutputCP();
  if (onConsole) {
    SetConsoleOutputCP(CP_UTF8);
  }
  // The handle the stop's thread cancels waits with; without one a stop
  // ends a wait by ending the process.
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &mainThread, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    mainThread = OpenThread(THREAD_TERMINATE, FALSE, GetCurrentThreadId());
  }
  // Where the handler cannot be set, Ctrl-C ends the run as it ends any
  // console program: nothing is promised that does not hold.
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  const int status = lumaExtract(argc, arguments);
  if (onConsole) {
    std::fflush(stdout);
    SetConsoleOutputCP(codePage);
  }
  InterlockedExchange(&runEnded, 1);
  if (stopRequested()) {
    ExitProcess(stoppedExitCode); // as the stop would have ended it
  }
  return status;
}
