// When the look-ahead starts and which rows it asks for: the rule both
// platform layers share.
#include <gtest/gtest.h>

#include "lookAhead.h"

namespace {

constexpr int64_t stride = 3110400;

// Successive reads of one file through the same look-ahead: what each asks
// for, if anything.
TEST(LookAhead, WindowIsToppedUpWhenHalfOfItIsLeft) {
  struct Step {
    int64_t row, endRow; // the row read and the end of the frames known, in rows
    bool asks;
    int64_t firstRow, lastRow;
  };
  const Step steps[] = {
      {0, 100, true, 0, 8},  // the first read asks for the whole window, its own row first
      {1, 100, false, 0, 0}, // more than half still ahead
      {3, 100, false, 0, 0},  {4, 100, true, 8, 12}, // half left: topped up to a window ahead
      {5, 14, false, 0, 0},   {8, 14, true, 12, 14}, // never past the last whole frame known...
      {10, 14, false, 0, 0},                         // ...and nothing once all of it was asked for
      {10, 20, true, 14, 18},                        // the file grew: on from where the last asking stopped
  };
  LookAhead ahead{};
  for (const Step& step : steps) {
    int64_t first = -1;
    int64_t last = -1;
    const RowPlace place{step.row * stride, stride, step.endRow * stride};
    const bool asked = rowsToPrefetch(&ahead, place, 8, &first, &last);
    EXPECT_EQ(asked, step.asks) << "row " << step.row;
    if (asked && step.asks) {
      EXPECT_EQ(first, step.firstRow * stride) << "row " << step.row;
      EXPECT_EQ(last, step.lastRow * stride) << "row " << step.row;
    }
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
