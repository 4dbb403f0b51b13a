// Windows side of the platform layer, and the process's start-up.
#include <windows.h>

#include <io.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lumaExtract.h"
#include "platform.h"

namespace {

HANDLE handleOf(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

std::wstring widen(const char* utf8) {
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
  if (length <= 0) {
    return std::wstring();
  }
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, &wide[0], length);
  wide.resize(static_cast<size_t>(length) - 1);
  return wide;
}

std::string narrow(const wchar_t* wide) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 0) {
    return std::string();
  }
  std::string utf8(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, &utf8[0], length, nullptr, nullptr);
  utf8.resize(static_cast<size_t>(length) - 1);
  return utf8;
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

} // namespace

OpenResult openInput(const char* fileName, InputFile* file) {
  // Shared with readers only: nobody may open it for writing meanwhile, and
  // it cannot be opened while somebody is writing it. A directory fails here.
  const HANDLE handle = CreateFileW(widen(fileName).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_RANDOM_ACCESS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return openFailed;
  }
  file->handle = reinterpret_cast<intptr_t>(handle);
  file->isRegular = GetFileType(handle) == FILE_TYPE_DISK;
  file->prefetchEnd = 0;
  file->askCached = false;
  return openDone;
}

OpenResult openOutput(const char* fileName, const InputFile* input, OutputFile* file) {
  // Not shared, and not truncated on open: it may turn out to be the input.
  // The input's share mode already refuses it; comparing the open files
  // makes that hold whatever the names.
  const HANDLE handle = CreateFileW(widen(fileName).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return openFailed;
  }
  const bool isDisk = GetFileType(handle) == FILE_TYPE_DISK;
  BY_HANDLE_FILE_INFORMATION outInfo{};
  BY_HANDLE_FILE_INFORMATION inInfo{};
  if (isDisk && GetFileInformationByHandle(handle, &outInfo) &&
      GetFileInformationByHandle(handleOf(input->handle), &inInfo) &&
      outInfo.dwVolumeSerialNumber == inInfo.dwVolumeSerialNumber &&
      outInfo.nFileIndexHigh == inInfo.nFileIndexHigh && outInfo.nFileIndexLow == inInfo.nFileIndexLow) {
    CloseHandle(handle);
    return openSameFile;
  }
  LARGE_INTEGER start{};
  if (isDisk && (!SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) || !SetEndOfFile(handle))) {
    CloseHandle(handle);
    return openFailed;
  }
  file->handle = reinterpret_cast<intptr_t>(handle);
  return openDone;
}

int64_t inputSize(const InputFile* file) {
  LARGE_INTEGER size{};
  return GetFileSizeEx(handleOf(file->handle), &size) ? static_cast<int64_t>(size.QuadPart) : -1;
}

int64_t readRowAt(InputFile* file, void* buffer, size_t length, int64_t offset, int64_t, int64_t) {
  return readFully(handleOf(file->handle), static_cast<unsigned char*>(buffer), length, offset);
}

int64_t readStream(InputFile* file, void* buffer, size_t length) {
  return readFully(handleOf(file->handle), static_cast<unsigned char*>(buffer), length, -1);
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

bool closeOutput(OutputFile* file) { return CloseHandle(handleOf(file->handle)) != 0; }

bool consoleIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

int64_t monotonicMilliseconds() { return static_cast<int64_t>(GetTickCount64()); }

// Takes the UTF-16 command line, so that any file name works, and hands the
// routine UTF-8. Names are printed as UTF-8, so a real console is switched to
// that code page for the run.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) {
    arguments.push_back(narrow(argv[i]));
  }
  std::vector<char*> pointers;
  for (std::string& argument : arguments) {
    pointers.push_back(&argument[0]);
  }
  pointers.push_back(nullptr); // argv ends with a null pointer, as C's does

  DWORD mode = 0;
  const bool onConsole = GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
  const UINT codePage = GetConsoleOutputCP();
  if (onConsole) {
    SetConsoleOutputCP(CP_UTF8);
  }
  const int status = lumaExtract(argc, pointers.data());
  if (onConsole) {
    std::fflush(stdout);
    SetConsoleOutputCP(codePage);
  }
  return status;
}
