// Frame counts and offsets past 2^31 frames, where 32-bit arithmetic would
// wrap: a sparse input can hold that many, and no test could make one whole.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "frameGeometry.h"
#include "messages.h"

namespace {

constexpr int64_t pastInt32 = (int64_t{1} << 31) + 7; // frame 2,147,483,655

TEST(FrameArithmetic, OffsetsPastTwoToTheThirtyOneFrames) {
  EXPECT_EQ(frameOffset(pastInt32), int64_t{6679533160512000});
  EXPECT_EQ(frameOffset(pastInt32 + 1) - frameOffset(pastInt32), 3110400);
}

TEST(FrameArithmetic, WholeFramesAtTheEdgesOfAFrame) {
  EXPECT_EQ(wholeFrames(frameOffset(pastInt32)), pastInt32);
  EXPECT_EQ(wholeFrames(frameOffset(pastInt32 + 1) - 1), pastInt32);
  EXPECT_EQ(wholeFrames(frameOffset(pastInt32) + 1920), pastInt32);
}

TEST(FrameArithmetic, CountsPrintInFull) {
  char text[64];
  std::snprintf(text, sizeof text, progressFormat, pastInt32 + 3);
  EXPECT_EQ(std::string(text), "frame# 2147483658:\r");
  std::snprintf(text, sizeof text, summaryFormat, int64_t{1} << 32);
  EXPECT_EQ(std::string(text), "frames written: 4294967296\n");
}

// A file that shrank under the run: only rows still in the buffer go, and
// never more than the frames it lost.
TEST(FrameArithmetic, RowsPastTheEndOfAShrunkFile) {
  struct Case {
    int64_t frameCount, buffered, knownFrames, dropped;
  };
  const Case cases[] = {
      {10, 4, 10, 0}, // no frame lost
      {10, 4, 12, 0}, // the file grew
      {10, 4, 8, 2},  // two frames gone, both still buffered
      {10, 4, 3, 4},  // more gone than buffered: the written rows stand
      {10, 0, 3, 0},  // nothing buffered
      {pastInt32 + 5, 1620, pastInt32, 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rowsPastTheEnd(c.frameCount, c.buffered, c.knownFrames), c.dropped)
        << c.frameCount << " frames, " << c.buffered << " buffered, " << c.knownFrames << " known";
  }
}

} // namespace
