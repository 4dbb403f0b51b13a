// Windows side of the platform layer, and the process's start-up.
#include <windows.h>

#include <io.h>

#include <cstdio>

#include "lumaExtract.h"
#include "platform.h"

namespace {

HANDLE handleOf(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// The longest command line Windows passes, in UTF-16 units; no argument and
// no name can be longer.
constexpr size_t commandLineUnits = 32768;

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

// The UTF-16 name a generalised UTF-8 name stands for, exactly, in a buffer
// of the layer's own (one name at a time). An empty name where the bytes are
// not of that form, which no file has.
const wchar_t* widen(const char* name) {
  static wchar_t wide[commandLineUnits + 1];
  const auto* bytes = reinterpret_cast<const unsigned char*>(name);
  size_t used = 0;
  while (*bytes != 0) {
    const unsigned char lead = *bytes;
    const size_t length = lead < 0x80    ? 1
                          : lead >= 0xF8 ? 0
                          : lead >= 0xF0 ? 4
                          : lead >= 0xE0 ? 3
                          : lead >= 0xC0 ? 2
                                         : 0;
    if (length == 0 || used + 2 > commandLineUnits) {
      return L"";
    }
    uint32_t code = length == 1 ? lead : lead & (0x3Fu >> (length - 1));
    for (size_t k = 1; k < length; ++k) {
      if ((bytes[k] & 0xC0) != 0x80) {
        return L"";
      }
      code = (code << 6) | (bytes[k] & 0x3Fu);
    }
    if (code > 0x10FFFF) {
      return L"";
    }
    if (code >= 0x10000) {
      wide[used++] = static_cast<wchar_t>(0xD800 + ((code - 0x10000) >> 10));
      code = 0xDC00 + ((code - 0x10000) & 0x3FF);
    }
    wide[used++] = static_cast<wchar_t>(code);
    bytes += length;
  }
  wide[used] = 0;
  return wide;
}

// A synchronous handle reads and writes at an offset given in OVERLAPPED.
OVERLAPPED at(int64_t offset) {
  OVERLAPPED position{};
  position.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFFu);
  position.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  return position;
}

// Largest single transfer asked of ReadFile and WriteFile, whose counts are 32-bit.
constexpr size_t transferLimit = 1u << 30;

DWORD chunk(size_t remaining) {
  return static_cast<DWORD>(remaining < transferLimit ? remaining : transferLimit);
}

// Reads until `length` bytes or the end of the input: at `offset`, or from
// the current position when it is negative. Returns the bytes read, or -1.
int64_t readFully(HANDLE handle, unsigned char* bytes, size_t length, int64_t offset) {
  size_t done = 0;
  while (done < length) {
    OVERLAPPED position = at(offset < 0 ? 0 : offset + static_cast<int64_t>(done));
    DWORD got = 0;
    if (!ReadFile(handle, bytes + done, chunk(length - done), &got, offset < 0 ? nullptr : &position)) {
      // the end of a file read at an offset, or a pipe whose writer has gone
      const DWORD error = GetLastError();
      if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) {
        break;
      }
      return -1;
    }
    if (got == 0) {
      break;
    }
    done += got;
  }
  return static_cast<int64_t>(done);
}

// One file by whatever name: the same volume and file index.
bool sameFile(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION aInfo{};
  BY_HANDLE_FILE_INFORMATION bInfo{};
  return GetFileInformationByHandle(a, &aInfo) && GetFileInformationByHandle(b, &bInfo) &&
         aInfo.dwVolumeSerialNumber == bInfo.dwVolumeSerialNumber &&
         aInfo.nFileIndexHigh == bInfo.nFileIndexHigh && aInfo.nFileIndexLow == bInfo.nFileIndexLow;
}

} // namespace

OpenResult openInput(const char* fileName, InputFile* file) {
  // Shared with readers only: nobody may open it for writing meanwhile, and
  // it cannot be opened while somebody is writing it. A directory fails here.
  const HANDLE handle = CreateFileW(widen(fileName), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_RANDOM_ACCESS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return openFailed;
  }
  file->handle = reinterpret_cast<intptr_t>(handle);
  file->isRegular = GetFileType(handle) == FILE_TYPE_DISK;
  // A read at an offset moves a file's position on Windows, so a stored file
  // that is streamed after all is read at offsets of its own.
  file->streamOffset = file->isRegular ? 0 : -1;
  return openDone;
}

OpenResult openOutput(const char* fileName, const InputFile* input, OutputFile* file) {
  // Not shared, and not truncated on open: it may turn out to be the input.
  // The input's share mode already refuses it, as it refuses the file that
  // standard output writes to; comparing the open files makes the first
  // hold whatever the names.
  const HANDLE handle =
      CreateFileW(widen(fileName), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return openFailed;
  }
  const bool isDisk = GetFileType(handle) == FILE_TYPE_DISK;
  if (isDisk && sameFile(handle, handleOf(input->handle))) {
    CloseHandle(handle);
    return openSameFile;
  }
  LARGE_INTEGER size{};
  file->handle = reinterpret_cast<intptr_t>(handle);
  file->isRegular = isDisk;
  file->sizeBefore = isDisk && GetFileSizeEx(handle, &size) ? static_cast<int64_t>(size.QuadPart) : 0;
  return openDone;
}

bool cutOutput(OutputFile* file, int64_t length) {
  LARGE_INTEGER end{};
  end.QuadPart = length;
  return !file->isRegular || (SetFilePointerEx(handleOf(file->handle), end, nullptr, FILE_BEGIN) &&
                              SetEndOfFile(handleOf(file->handle)));
}

int64_t inputSize(const InputFile* file) {
  LARGE_INTEGER size{};
  return GetFileSizeEx(handleOf(file->handle), &size) ? static_cast<int64_t>(size.QuadPart) : -1;
}

int64_t readRowAt(InputFile* file, void* buffer, size_t length, int64_t offset, int64_t, int64_t) {
  return readFully(handleOf(file->handle), static_cast<unsigned char*>(buffer), length, offset);
}

int64_t readStream(InputFile* file, void* buffer, size_t length, size_t) {
  const int64_t got =
      readFully(handleOf(file->handle), static_cast<unsigned char*>(buffer), length, file->streamOffset);
  if (file->streamOffset >= 0 && got > 0) {
    file->streamOffset += got;
  }
  return got;
}

void closeInput(InputFile* file) { CloseHandle(handleOf(file->handle)); }

size_t writeAll(OutputFile* file, const void* buffer, size_t length) {
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  size_t done = 0;
  while (done < length) {
    DWORD put = 0;
    if (!WriteFile(handleOf(file->handle), bytes + done, chunk(length - done), &put, nullptr) || put == 0) {
      break;
    }
    done += put;
  }
  return done;
}

bool closeOutput(OutputFile* file) {
  // Space that runs out at write-back shows only when the rows are flushed.
  const bool stored = !file->isRegular || FlushFileBuffers(handleOf(file->handle));
  const bool closed = CloseHandle(handleOf(file->handle));
  return stored && closed;
}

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

int64_t monotonicMilliseconds() { return static_cast<int64_t>(GetTickCount64()); }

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
  const int status = lumaExtract(argc, arguments);
  if (onConsole) {
    std::fflush(stdout);
    SetConsoleOutputCP(codePage);
  }
  return status;
}
