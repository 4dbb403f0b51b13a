// Windows prefetching: once the look-ahead is active, the rows of the window
// are asked for through a read-only view of their span and
// PrefetchVirtualMemory over the rows' ranges. The rows are still read with
// ReadFile; the view only starts their fetching, and whoever may open the
// file is as before.
#include "platformWindows.h"

namespace {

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

int64_t allocationGranularity() {
  static int64_t granularity = 0;
  if (granularity == 0) {
    SYSTEM_INFO system{};
    GetSystemInfo(&system);
    granularity = system.dwAllocationGranularity;
  }
  return granularity;
}

// Prefetches the `count` ranges of `length` bytes at `first`, `first +
// stride`, ... of a view that starts at file offset `start`, some calls of
// ranges at a time; between calls a stop is seen, and the rest is not asked
// for. False if a call failed.
bool prefetchRanges(PrefetchFunction prefetch, char* view, int64_t start, size_t length, int64_t first,
                    int64_t stride, int64_t count) {
  static RangeEntry ranges[remoteLookAheadRows];
  for (int64_t i = 0; i < count; ++i) {
    ranges[i].address = view + (first + i * stride - start);
    ranges[i].bytes = length;
  }
  bool asked = true;
  for (int64_t at = 0; at < count && asked && !stopRequested(); at += rangesPerCall) {
    const int64_t part = count - at < rangesPerCall ? count - at : rangesPerCall;
    asked = prefetch(GetCurrentProcess(), static_cast<ULONG_PTR>(part), ranges + at, 0) != 0;
  }
  return asked;
}

// Asks the storage for the rows at `first`, `first + stride`, ... before
// `last`, through a view of their span mapped only for the call. False where
// it cannot be done (no such call, a file that cannot be mapped, too little
// address space): rows are then read one after the other.
bool askForRows(HANDLE handle, size_t length, int64_t first, int64_t last, int64_t stride) {
  const PrefetchFunction prefetch = prefetchFunction();
  if (prefetch == nullptr) {
    return false;
  }
  const HANDLE mapping = CreateFileMappingW(handle, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) {
    return false;
  }
  const int64_t granularity = allocationGranularity();
  const int64_t start = first / granularity * granularity;
  const int64_t rows = (last - first + stride - 1) / stride;
  const int64_t span = first + (rows - 1) * stride + static_cast<int64_t>(length) - start;
  char* const view = static_cast<char*>(
      MapViewOfFile(mapping, FILE_MAP_READ, static_cast<DWORD>(static_cast<uint64_t>(start) >> 32),
                    static_cast<DWORD>(start & 0xFFFFFFFF), static_cast<SIZE_T>(span)));
  bool asked = false;
  if (view != nullptr) {
    const int64_t count = rows < remoteLookAheadRows ? rows : remoteLookAheadRows;
    asked = prefetchRanges(prefetch, view, start, length, first, stride, count);
    UnmapViewOfFile(view);
  }
  CloseHandle(mapping);
  return asked;
}

} // namespace

void prefetchRows(InputFile* file, size_t length, RowPlace place) {
  int64_t first = 0;
  int64_t last = 0;
  if (file->canPrefetch && rowsToPrefetch(&file->ahead, place, remoteLookAheadRows, &first, &last)) {
    file->canPrefetch = askForRows(file->handle, length, first, last, place.stride);
  }
}
