// Windows start-up of the process, and what the routine asks of the console
// and the clock.
#include <io.h>

#include <cstdio>

#include "lumaExtract.h"
#include "platform.h"
#include "platformWindows.h"

namespace {

// Names travel through the routine as generalised UTF-8: UTF-8 that also
// encodes a lone surrogate (legal in NTFS names) as its own three bytes, so
// the name handed back to the file API is exactly the UTF-16 the process was
// given. Plain UTF-8 would turn it into U+FFFD, the name of another file.
// Returns the bytes written to `bytes` (without a terminator), or 0 if the
// name does not fit in `capacity`.
size_t encodeName(const wchar_t* wide, char* bytes, size_t capacity) {
  size_t used = 0;
  for (size_t i = 0; wide[i] != 0; ++i) {
    uint32_t code = static_cast<uint16_t>(wide[i]);
    if (code >= 0xD800 && code < 0xDC00 && wide[i + 1] >= 0xDC00 && wide[i + 1] < 0xE000) {
      code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<uint16_t>(wide[i + 1]) - 0xDC00);
      ++i;
    }
    const size_t length = code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
    if (used + length >= capacity) {
      return 0;
    }
    if (length == 1) {
      bytes[used++] = static_cast<char>(code);
      continue;
    }
    static const unsigned char leads[] = {0, 0, 0xC0, 0xE0, 0xF0};
    for (size_t k = length; k-- > 1;) {
      bytes[used + k] = static_cast<char>(0x80 | (code & 0x3F));
      code >>= 6;
    }
    bytes[used] = static_cast<char>(leads[length] | code);
    used += length;
  }
  return used;
}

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
DWORD WINAPI cancelWaits(void*) {
  while (runEnded == 0) {
    if (InterlockedCompareExchange(&transfer, cancellingTransfer, waitTransfer) == waitTransfer) {
      CancelSynchronousIo(mainThread);
      InterlockedExchange(&transfer, waitTransfer);
    }
    Sleep(10);
  }
  return 0;
}

// Ends the process at once, but never inside a stored write: it waits for
// one under way (as long as a stored write can take, but not forever) and
// lets no other begin.
[[noreturn]] void endAtOnce() {
  for (int waited = 0; waited < 2000; ++waited) {
    if (InterlockedCompareExchange(&transfer, endingTransfer, noTransfer) == noTransfer ||
        InterlockedCompareExchange(&transfer, endingTransfer, waitTransfer) == waitTransfer) {
      break;
    }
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
  const int64_t now = monotonicNanoseconds();
  if (InterlockedCompareExchange(&stopEvent, static_cast<LONG>(event), -1) != -1) {
    if (now - stopAt > sameStopNanoseconds) {
      endAtOnce();
    }
    return TRUE;
  }
  InterlockedExchange64(&stopAt, now);
  const HANDLE canceller = CreateThread(nullptr, 0, cancelWaits, nullptr, 0, nullptr);
  if (canceller != nullptr) {
    CloseHandle(canceller);
  }
  if (event == CTRL_CLOSE_EVENT) {
    for (int waited = 0; runEnded == 0 && waited < 4500; waited += 10) {
      Sleep(10);
    }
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

// A lone surrogate cannot be shown: it becomes U+FFFD, which takes the same
// three bytes.
const char* shownName(const char* fileName) {
  static char shown[3 * commandLineUnits + 1];
  size_t i = 0;
  for (; fileName[i] != 0 && i + 1 < sizeof shown; ++i) {
    shown[i] = fileName[i];
  }
  shown[i] = 0;
  for (size_t k = 0; k + 2 < i; ++k) {
    if (static_cast<unsigned char>(shown[k]) == 0xED &&
        (static_cast<unsigned char>(shown[k + 1]) & 0xE0) == 0xA0) {
      shown[k] = static_cast<char>(0xEF);
      shown[k + 1] = static_cast<char>(0xBF);
      shown[k + 2] = static_cast<char>(0xBD);
    }
  }
  return shown;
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
    const size_t length = encodeName(argv[i], argumentBytes + used, room);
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
  DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &mainThread, 0, FALSE,
                  DUPLICATE_SAME_ACCESS);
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
