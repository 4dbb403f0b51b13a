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

} // namespace
