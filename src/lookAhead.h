// When and how far to prefetch the rows of a stored input: the same rule on
// every system, whatever call each uses to ask for the rows.
#pragma once

#include <cstdint>

#include "platform.h"

// Rows asked for ahead of the one being read once a file is known to come
// from storage, so that the storage always has many small reads to work on;
// the window is topped up whenever less than half of it is left. Storage
// that cannot say what is cached is most often a network's, whose round
// trips want a window twice as deep (the README has the measurements).
constexpr int64_t lookAheadRows = 512;
constexpr int64_t remoteLookAheadRows = 1024;

// A row read from the page cache takes a microsecond or two. Where the
// system cannot say whether a row is cached, reads this much slower show a
// file that comes from storage, and one read ten times slower still (a
// network's round trip, never a page fault) shows it at once.
constexpr int64_t slowReadNanoseconds = 50000;
constexpr int64_t roundTripNanoseconds = 10 * slowReadNanoseconds;

struct LookAhead {
  bool active;         // rows come from storage: ask for them ahead
  int slowReads;       // slow reads, less the fast ones since
  int64_t prefetchEnd; // how far ahead rows were asked for
};

// Counts a read that took `nanoseconds`. Slow reads add up, each fast one
// takes one away, and the look-ahead starts once they reach `proof` (storage
// that is now and then as fast as a cache still shows). A system whose
// cached reads are seldom slow needs little proof; one whose cached reads
// now and then take as long as a disk's (Windows programs under wine) needs
// more, so that a warm run pays for no prefetching.
inline void timeRead(LookAhead* ahead, int64_t nanoseconds, int proof) {
  ahead->slowReads = nanoseconds > roundTripNanoseconds  ? proof
                     : nanoseconds > slowReadNanoseconds ? ahead->slowReads + 1
                     : ahead->slowReads > 0              ? ahead->slowReads - 1
                                                         : 0;
  ahead->active = ahead->active || ahead->slowReads >= proof;
}

// The rows to ask for before the row at `place` is read: those at `*first`,
// `*first + stride`, ... before `*last`, never past the place's end, the end
// of the last whole frame known. The row being read comes first, so that the
// storage does not answer the whole window before it. False while more than
// half of the window is still ahead; otherwise the rows count as asked for.
inline bool rowsToPrefetch(LookAhead* ahead, RowPlace place, int64_t window, int64_t* first, int64_t* last) {
  const int64_t stride = place.stride;
  if (stride <= 0) {
    return false;
  }
  const int64_t next = ahead->prefetchEnd > place.offset ? ahead->prefetchEnd : place.offset;
  if (next - place.offset > window / 2 * stride) {
    return false;
  }
  const int64_t limit = place.offset + window * stride;
  *first = next;
  *last = limit < place.end ? limit : place.end;
  if (*first >= *last) {
    return false;
  }
  // the next row after the window's last, on the same stride as the rows
  ahead->prefetchEnd = *first + (*last - *first + stride - 1) / stride * stride;
  return true;
}
