// Windows reading: rows of a disk file by offset, and frames of pipes and
// devices in turn.
#include "platformWindows.h"
#include "transfer.h"

namespace {

// A synchronous handle reads at an offset given in OVERLAPPED.
OVERLAPPED at(int64_t offset) {
  OVERLAPPED position{};
  position.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFFu);
  position.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  return position;
}

// One range of a view for PrefetchVirtualMemory, as Windows 8 defines it.
struct RangeEntry {
  void* address;
  SIZE_T bytes;
};
using PrefetchFunction = BOOL(WINAPI*)(HANDLE, ULONG_PTR, RangeEntry*, ULONG);

// Ranges asked for in one call. The storage starts on the first rows, the
// one being read among them, while the rest are still being asked for: the
// storage waits less than after one call for the whole window, or batches
// spread over the reads.
constexpr int64_t rangesPerCall = 64;

// PrefetchVirtualMemory, where this Windows has it (8 and later); null before.
PrefetchFunction prefetchFunction() {
  static PrefetchFunction function = nullptr;
  static bool looked = false;
  if (!looked) {
    looked = true;
    if (const HMODULE kernel = GetModuleHandleW(L"kernel32.dll")) {
      function = reinterpret_cast<PrefetchFunction>(
          reinterpret_cast<void*>(GetProcAddress(kernel, "PrefetchVirtualMemory")));
    }
  }
  return function;
}

// Asks the storage for the rows at `first`, `first + stride`, ... before
// `last`: a read-only view of their span and prefetches of the rows' ranges
// in it, unmapped right after. The rows are still read
// with ReadFile; the view only starts their fetching, and whoever may open
// the file is as before. False where it cannot be done (no such call, a file
// that cannot be mapped, too little address space): rows are then read one
// after the other.
bool prefetchRows(HANDLE handle, size_t length, int64_t first, int64_t last, int64_t stride) {
  const PrefetchFunction prefetch = prefetchFunction();
  if (prefetch == nullptr) {
    return false;
  }
  static int64_t granularity = 0;
  if (granularity == 0) {
    SYSTEM_INFO system{};
    GetSystemInfo(&system);
    granularity = system.dwAllocationGranularity;
  }
  const HANDLE mapping = CreateFileMappingW(handle, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) {
    return false;
  }
  const int64_t start = first / granularity * granularity;
  const int64_t rows = (last - first + stride - 1) / stride;
  const int64_t span = first + (rows - 1) * stride + static_cast<int64_t>(length) - start;
  char* const view = static_cast<char*>(
      MapViewOfFile(mapping, FILE_MAP_READ, static_cast<DWORD>(static_cast<uint64_t>(start) >> 32),
                    static_cast<DWORD>(start & 0xFFFFFFFF), static_cast<SIZE_T>(span)));
  bool asked = false;
  if (view != nullptr) {
    static RangeEntry ranges[remoteLookAheadRows];
    const int64_t count = rows < remoteLookAheadRows ? rows : remoteLookAheadRows;
    for (int64_t i = 0; i < count; ++i) {
      ranges[i].address = view + (first + i * stride - start);
      ranges[i].bytes = length;
    }
    asked = true;
    // between calls a stop is seen: the rest is not asked for
    for (int64_t at = 0; at < count && asked && !stopRequested(); at += rangesPerCall) {
      const int64_t part = count - at < rangesPerCall ? count - at : rangesPerCall;
      asked = prefetch(GetCurrentProcess(), static_cast<ULONG_PTR>(part), ranges + at, 0) != 0;
    }
    UnmapViewOfFile(view);
  }
  CloseHandle(mapping);
  return asked;
}

} // namespace

int64_t readOnce(InputFile* file, void* buffer, size_t length, int64_t offset) {
  OVERLAPPED position = at(offset < 0 ? 0 : offset);
  DWORD got = 0;
  if (!file->isDisk) {
    enterTransfer(waitTransfer);
  }
  const BOOL read =
      ReadFile(file->handle, buffer, transferChunk(length), &got, offset < 0 ? nullptr : &position);
  const DWORD error = read ? ERROR_SUCCESS : GetLastError();
  if (!file->isDisk) {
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

bool stopCutsShort(const InputFile* file) { return !file->isDisk; }

int64_t readRowAt(InputFile* file, void* buffer, size_t length, RowPlace place) {
  const int64_t offset = place.offset;
  // Windows cannot say whether a row is cached: the file is taken for cached
  // until reads prove slow, and from then on rows are asked for ahead.
  if (file->ahead.active) {
    int64_t first = 0;
    int64_t last = 0;
    if (file->canPrefetch && rowsToPrefetch(&file->ahead, place, remoteLookAheadRows, &first, &last)) {
      file->canPrefetch = prefetchRows(file->handle, length, first, last, place.stride);
    }
    return readFully(file, buffer, length, offset);
  }
  const int64_t start = monotonicNanoseconds();
  const int64_t got = readFully(file, buffer, length, offset);
  timeRead(&file->ahead, monotonicNanoseconds() - start, wineSlowReadProof);
  return got;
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
