// When the look-ahead starts and which rows it asks for: the rule both
// platform layers share.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lookAhead.h"

namespace {

constexpr int64_t stride = 3110400;

// What the look-ahead asks for before the row at `row` is read, in rows.
std::string asked(LookAhead* ahead, int64_t row, int64_t endRow) {
  int64_t first = -1;
  int64_t last = -1;
  if (!rowsToPrefetch(ahead, RowPlace{row * stride, stride, endRow * stride}, 8, &first, &last)) {
    return "nothing";
  }
  return std::to_string(first / stride) + " to " + std::to_string(last / stride);
}

// Successive reads of one file through the same look-ahead, with a window
// of 8 rows: what each asks for.
TEST(LookAhead, WindowIsToppedUpWhenHalfOfItIsLeft) {
  struct Step {
    int64_t row, endRow; // the row read and the end of the frames known, in rows
    const char* asks;
  };
  const Step steps[] = {
      {0, 100, "0 to 8"},  // the first read asks for the whole window, its own row first
      {1, 100, "nothing"}, // more than half still ahead
      {3, 100, "nothing"},  {4, 100, "8 to 12"}, // half left: topped up to a window ahead
      {5, 14, "nothing"},   {8, 14, "12 to 14"}, // never past the last whole frame known...
      {10, 14, "nothing"},                       // ...and nothing once all of it was asked for
      {10, 20, "14 to 18"},                      // the file grew: on from where the last asking stopped
  };
  LookAhead ahead{};
  for (const Step& step : steps) {
    EXPECT_EQ(asked(&ahead, step.row, step.endRow), step.asks) << "row " << step.row;
  }
}

TEST(LookAhead, NothingIsAskedForWithoutAStride) {
  LookAhead ahead{};
  int64_t first = 0;
  int64_t last = 0;
  EXPECT_FALSE(rowsToPrefetch(&ahead, RowPlace{0, 0, 0}, 8, &first, &last));
  EXPECT_EQ(ahead.prefetchEnd, 0);
}

// Reads in nanoseconds, in order, and whether the look-ahead is on after each.
TEST(LookAhead, SlowReadsStartIt) {
  constexpr int64_t fast = 2000;
  constexpr int64_t slow = slowReadNanoseconds + 1;
  constexpr int64_t roundTrip = roundTripNanoseconds + 1;
  struct Case {
    const char* what;
    int proof;
    std::vector<int64_t> reads;
    std::vector<bool> active;
  };
  const Case cases[] = {
      {"cached reads", 2, {fast, fast, fast}, {false, false, false}},
      {"two slow reads", 2, {slow, slow}, {false, true}},
      {"a fast read between", 2, {slow, fast, slow, fast}, {false, false, false, false}},
      {"one round trip", 4, {roundTrip}, {true}},
      {"more proof wanted",
       4,
       {slow, slow, slow, fast, slow, slow},
       {false, false, false, false, false, true}},
      {"once on, stays on", 2, {slow, slow, fast, fast}, {false, true, true, true}},
  };
  for (const Case& c : cases) {
    LookAhead ahead{};
    for (size_t i = 0; i < c.reads.size(); ++i) {
      timeRead(&ahead, c.reads[i], c.proof);
      EXPECT_EQ(ahead.active, c.active[i]) << c.what << ", read " << i;
    }
  }
}

} // namespace
