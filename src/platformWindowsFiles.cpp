// Windows files: opening them with share modes and the refusals, and
// writing, truncating and closing the output.
#include <cstdio>
#include <cstring>

#include "platformWindows.h"
#include "transfer.h"

namespace {

// One input and one output a run.
InputFile theInput;
OutputFile theOutput;

// The UTF-16 name a generalised UTF-8 name stands for, exactly, in a buffer
// of the layer's own (one name at a time). An empty name where the bytes are
// not of that form, which no file has.
const wchar_t* toUtf16(const char* name) {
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

// One file by whatever name: the same volume and file index.
bool sameFile(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION aInfo{};
  BY_HANDLE_FILE_INFORMATION bInfo{};
  return GetFileInformationByHandle(a, &aInfo) && GetFileInformationByHandle(b, &bInfo) &&
         aInfo.dwVolumeSerialNumber == bInfo.dwVolumeSerialNumber &&
         aInfo.nFileIndexHigh == bInfo.nFileIndexHigh && aInfo.nFileIndexLow == bInfo.nFileIndexLow;
}

} // namespace

OpenResult openInput(const char* fileName, InputFile** file) {
  // Shared with readers only: nobody may open it for writing meanwhile, and
  // it cannot be opened while somebody is writing it. A directory fails here.
  const HANDLE handle = CreateFileW(toUtf16(fileName), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_RANDOM_ACCESS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return openFailed;
  }
  InputFile* const in = &theInput;
  *in = InputFile{};
  in->handle = handle;
  // Telling a disk file from a pipe can read the file's first bytes (wine
  // does: see platformWindows.h), which makes row 0's read a cached one: a
  // network's round trip here starts the look-ahead at once.
  const int64_t start = monotonicNanoseconds();
  in->isStored = GetFileType(handle) == FILE_TYPE_DISK;
  in->ahead.active = in->isStored && monotonicNanoseconds() - start > roundTripNanoseconds;
  in->isDisk = in->isStored;
  in->canPrefetch = in->isStored;
  in->streamOffset = -1;
  *file = in;
  return openDone;
}

bool inputIsStored(const InputFile* file) { return file->isStored; }

int64_t inputSize(const InputFile* file) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file->handle, &size)) {
    file->error = GetLastError();
    return -1;
  }
  return static_cast<int64_t>(size.QuadPart);
}

namespace {

// The system's message for an error code, in UTF-8, without its line end;
// valid until the next call.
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

} // namespace

// A failure whose cause went unrecorded reads as a device error.
const char* inputErrorText(const InputFile* file) {
  return errorText(file->error != 0 ? file->error : ERROR_GEN_FAILURE);
}

const char* outputErrorText(const OutputFile* file) {
  return errorText(file->error != 0 ? file->error : ERROR_GEN_FAILURE);
}

void closeInput(InputFile* file) { CloseHandle(file->handle); }

OpenResult openOutput(const char* fileName, const InputFile* input, OutputFile** file) {
  // Not shared, and not truncated on open: it may turn out to be the input.
  // The input's share mode already refuses it, as it refuses the file that
  // standard output writes to; comparing the open files makes the first
  // hold whatever the names.
  // A file the open creates may be removed again, if the run cannot start.
  const wchar_t* const name = toUtf16(fileName);
  bool created = true;
  HANDLE handle =
      CreateFileW(name, GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) {
    created = false;
    handle = CreateFileW(name, GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (handle == INVALID_HANDLE_VALUE) {
    return openFailed;
  }
  const bool isDisk = GetFileType(handle) == FILE_TYPE_DISK;
  if (isDisk && sameFile(handle, input->handle)) {
    CloseHandle(handle);
    return openSameFile;
  }
  LARGE_INTEGER size{};
  OutputFile* const out = &theOutput;
  out->handle = handle;
  out->created = created;
  out->isStored = isDisk;
  out->sizeFound = isDisk && GetFileSizeEx(handle, &size) ? static_cast<int64_t>(size.QuadPart) : -1;
  *file = out;
  return openDone;
}

int64_t outputSizeFound(const OutputFile* file) { return file->sizeFound; }

bool cutOutput(OutputFile* file, int64_t length) {
  LARGE_INTEGER end{};
  end.QuadPart = length;
  return !file->isStored ||
         (SetFilePointerEx(file->handle, end, nullptr, FILE_BEGIN) && SetEndOfFile(file->handle));
}

bool stopCutsShort(const OutputFile* file) { return !file->isStored; }

int64_t writeOnce(OutputFile* file, const void* buffer, size_t length, size_t unit, bool finishing) {
  // A pipe takes a row a write: a cancelled write may leave part of it.
  if (!file->isStored && length > unit) {
    length = unit;
  }
  DWORD put = 0;
  enterTransfer(file->isStored ? storedTransfer : waitTransfer);
  const BOOL written = WriteFile(file->handle, buffer, transferChunk(length), &put, nullptr);
  const DWORD error = written ? ERROR_SUCCESS : GetLastError();
  leaveTransfer();
  if (!written) {
    file->error = error;
    // after a stop, the rest of a row goes only if the pipe takes it at once
    return error != ERROR_OPERATION_ABORTED ? -1 : finishing ? 0 : transferInterrupted;
  }
  if (put == 0 && length > 0) {
    file->error = ERROR_DISK_FULL; // a write that takes nothing
  }
  return put;
}

bool closeOutput(OutputFile* file) {
  // Space that runs out at write-back shows only when the rows are flushed.
  const bool stored = !file->isStored || FlushFileBuffers(file->handle);
  if (!stored) {
    file->error = GetLastError();
  }
  const bool closed = CloseHandle(file->handle);
  if (!closed) {
    file->error = GetLastError();
  }
  return stored && closed;
}

void abandonOutput(OutputFile* file) {
  if (file->created) {
    FILE_DISPOSITION_INFO remove{};
    remove.DeleteFile = TRUE;
    SetFileInformationByHandle(file->handle, FileDispositionInfo, &remove, sizeof remove);
  }
  CloseHandle(file->handle);
}
