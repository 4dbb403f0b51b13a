// The Windows input: opening it shared with readers only, rows of a disk
// file by offset, prefetched once reads prove slow, and frames of pipes and
// devices in turn.
#include "platformWindows.h"
#include "remoteInput.h"
#include "transfer.h"

namespace {

InputFile theInput; // one input a run

// A synchronous handle reads at an offset given in OVERLAPPED.
OVERLAPPED at(int64_t offset) {
  OVERLAPPED position{};
  position.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFFu);
  position.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  return position;
}

// An object named by URL is read by the remote engine; the layer keeps it
// as a disk file that only that engine reads.
OpenResult openObject(const char* fileName, InputFile** file) {
  InputFile* const in = &theInput;
  *in = InputFile{};
  in->handle = INVALID_HANDLE_VALUE;
  in->isStored = true;
  in->streamOffset = -1;
  const OpenResult result = openRemote(fileName, nullptr, &in->remote); // Schannel trusts the system's store
  if (result == openDone) {
    *file = in;
  }
  return result;
}

} // namespace

OpenResult openInput(const char* fileName, InputFile** file) {
  if (namesObject(fileName)) {
    return openObject(fileName, file);
  }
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
  // wine tells a disk file from a pipe by reading the file's first bytes, so
  // the time GetFileType takes is row 0's round trip, and row 0's read a
  // cached one: a network's round trip here starts the look-ahead at once.
  const int64_t start = monotonicNanoseconds();
  in->isStored = GetFileType(handle) == FILE_TYPE_DISK;
  in->ahead.active = in->isStored && monotonicNanoseconds() - start > roundTripNanoseconds;
  in->waits = !in->isStored;
  in->canPrefetch = in->isStored;
  in->streamOffset = -1;
  *file = in;
  return openDone;
}

bool inputIsStored(const InputFile* file) { return file->isStored; }

bool stopCutsShort(const InputFile* file) { return file->waits; }

int64_t inputSize(const InputFile* file) {
  if (file->remote != nullptr) {
    return remoteSize(file->remote);
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file->handle, &size)) {
    file->error = GetLastError();
    return -1;
  }
  return static_cast<int64_t>(size.QuadPart);
}

int64_t readOnce(InputFile* file, void* buffer, size_t length, int64_t offset) {
  OVERLAPPED position = at(offset < 0 ? 0 : offset);
  DWORD got = 0;
  if (file->waits) {
    enterTransfer(waitTransfer);
  }
  const BOOL read =
      ReadFile(file->handle, buffer, transferChunk(length), &got, offset < 0 ? nullptr : &position);
  const DWORD error = read ? ERROR_SUCCESS : GetLastError();
  if (file->waits) {
    leaveTransfer();
  }
  if (!read) {
    // the end of a file read at an offset, or a pipe whose writer has gone
    if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) {
      return 0;
    }
    file->error = error;
    return error == ERROR_OPERATION_ABORTED ? transferInterrupted : -1;
  }
  return got;
}

int64_t readRowAt(InputFile* file, void* buffer, size_t length, RowPlace place) {
  if (file->remote != nullptr) {
    return readRemoteRow(file->remote, buffer, length, place);
  }
  // Windows cannot say whether a row is cached: the file is taken for cached
  // until reads prove slow, and from then on rows are asked for ahead.
  if (file->ahead.active) {
    prefetchRows(file, length, place);
  }
  return readTimed(file, &file->ahead, buffer, length, place.offset, slowReadProof);
}

void streamInput(InputFile* file) {
  // A read at an offset moves a file's position on Windows, so the stream
  // keeps an offset of its own, from the start.
  file->isStored = false;
  file->streamOffset = 0;
}

int64_t readStream(InputFile* file, void* buffer, size_t length, size_t) {
  const int64_t got = readFully(file, buffer, length, file->streamOffset);
  if (file->streamOffset >= 0 && got > 0) {
    file->streamOffset += got;
  }
  return got;
}

void closeInput(InputFile* file) {
  if (file->remote != nullptr) {
    closeRemote(file->remote);
    return;
  }
  CloseHandle(file->handle);
}

// A failure whose cause went unrecorded reads as a device error.
const char* inputErrorText(const InputFile* file) {
  if (file->remote != nullptr) {
    return remoteErrorText(file->remote);
  }
  return errorText(file->error != 0 ? file->error : ERROR_GEN_FAILURE);
}
