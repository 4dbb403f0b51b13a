// POSIX prefetching: once the look-ahead is active, the rows of the window
// are asked for in vectored calls through the input's descriptor or, on
// filesystems known to serve each open file's reads in turn, a hint a row
// through several descriptors of the input, opened with it.
#include <sys/file.h>
#include <unistd.h>

#include "platformPosix.h"
#include "platformPosixSystem.h"

namespace {

// Rows asked for in one call. On storage that takes few reads at once (a
// FUSE connection may take one), a call blocks until all but the last few
// of its rows are on their way, and no signal ends it: a stop waits for
// the call it comes in, so a call asks for no more rows than such storage
// fetches in a few tenths of a second.
constexpr int64_t rowsPerCall = 16;
static_assert(rowsPerCall <= static_cast<int64_t>(maxAdvisedRanges), "a call's rows fit in one advice");

} // namespace

void openPrefetchHandles(InputFile* file) {
  PrefetchHandles* const handles = &file->handles;
  handles->fds[0] = file->fd;
  handles->count = 1;
  handles->next = 0;
  struct stat first {};
  if (!readsFileByFile(file->fd) || fstat(file->fd, &first) != 0) {
    return;
  }
  // Between opens, which may each take a round trip, a stop is seen.
  while (handles->count < prefetchHandles && !stopRequested()) {
    const int fd = openAgain(file->fd);
    struct stat again {};
    if (fd < 0) {
      return;
    }
    if (fstat(fd, &again) != 0 || again.st_dev != first.st_dev || again.st_ino != first.st_ino ||
        !lockWithoutWaiting(fd, again, LOCK_SH)) {
      close(fd);
      return;
    }
    adviseRandomReads(fd);
    handles->fds[handles->count++] = fd;
  }
}

namespace {

// Asks for the rows at `first`, `first + stride`, ... before `last`. Between
// calls a stop is seen: the rest of the window is not asked for.
void askForRows(InputFile* file, size_t length, int64_t first, int64_t last, int64_t stride) {
  PrefetchHandles* const handles = &file->handles;
  bool vectored = handles->count == 1;
  while (first < last && !stopRequested()) {
    int64_t count = 0;
    while (count < rowsPerCall && first + count * stride < last) {
      ++count;
    }
    if (vectored && adviseRanges(file->fd, length, first, stride, static_cast<size_t>(count))) {
      first += count * stride;
      continue;
    }
    vectored = false; // the rest a row at a time
    // Each row through the next handle, where there are more. The connection
    // takes only so many reads at once: a call's rows through one handle
    // would fill them all with reads that its filesystem then serves one
    // after another.
    for (int64_t i = 0; i < count; ++i, first += stride) {
      adviseWillNeed(handles->fds[handles->next], first, length);
      handles->next = (handles->next + 1) % handles->count;
    }
  }
}

} // namespace

void prefetchRows(InputFile* file, size_t length, RowPlace place) {
  int64_t first = 0;
  int64_t last = 0;
  const int64_t window = file->askCached ? lookAheadRows : remoteLookAheadRows;
  if (!rowsToPrefetch(&file->ahead, place, window, &first, &last)) {
    return;
  }
  askForRows(file, length, first, last, place.stride);
}

void closePrefetchHandles(InputFile* file) {
  for (int i = 1; i < file->handles.count; ++i) {
    close(file->handles.fds[i]);
  }
  file->handles.count = 1;
}
