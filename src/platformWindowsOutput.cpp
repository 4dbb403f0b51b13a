// The Windows output: opening it shared with nobody, the refusals, writing,
// truncating, flushing and closing it, and removing a file the run created
// but could not start on.
#include "platformWindows.h"
#include "transfer.h"

namespace {

OutputFile theOutput; // one output a run

// One file by whatever name: the same volume and file index.
bool sameFile(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION aInfo{};
  BY_HANDLE_FILE_INFORMATION bInfo{};
  return GetFileInformationByHandle(a, &aInfo) && GetFileInformationByHandle(b, &bInfo) &&
         aInfo.dwVolumeSerialNumber == bInfo.dwVolumeSerialNumber &&
         aInfo.nFileIndexHigh == bInfo.nFileIndexHigh && aInfo.nFileIndexLow == bInfo.nFileIndexLow;
}

} // namespace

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
  out->waits = !isDisk;
  out->sizeFound = isDisk && GetFileSizeEx(handle, &size) ? static_cast<int64_t>(size.QuadPart) : -1;
  *file = out;
  return openDone;
}

int64_t outputSizeFound(const OutputFile* file) { return file->sizeFound; }

bool cutOutput(OutputFile* file, int64_t length) {
  LARGE_INTEGER end{};
  end.QuadPart = length;
  if (!file->isStored ||
      (SetFilePointerEx(file->handle, end, nullptr, FILE_BEGIN) && SetEndOfFile(file->handle))) {
    return true;
  }
  file->error = GetLastError();
  return false;
}

bool stopCutsShort(const OutputFile* file) { return file->waits; }

int64_t writeOnce(OutputFile* file, const void* buffer, size_t length, size_t unit, bool finishing) {
  // A pipe takes a row a write: a cancelled write may leave part of it.
  if (file->waits && length > unit) {
    length = unit;
  }
  DWORD put = 0;
  enterTransfer(file->waits ? waitTransfer : storedTransfer);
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

const char* outputErrorText(const OutputFile* file) {
  return errorText(file->error != 0 ? file->error : ERROR_GEN_FAILURE);
}

void abandonOutput(OutputFile* file) {
  if (file->created) {
    FILE_DISPOSITION_INFO remove{};
    remove.DeleteFile = TRUE;
    SetFileInformationByHandle(file->handle, FileDispositionInfo, &remove, sizeof remove);
  }
  CloseHandle(file->handle);
}
