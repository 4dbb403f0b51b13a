// Frame geometry of the input video, fixed at build time, and the arithmetic
// on frame counts and offsets built on it.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int32_t frameWidth = 1920;  // luma samples per row
constexpr int32_t frameHeight = 1080; // rows

// 8-bit YUV 4:2:0: a full-size luma plane and two quarter-size chroma planes.
constexpr size_t frameSize = static_cast<size_t>((frameWidth * frameHeight * 3) / 2);

static_assert(frameSize == 3110400, "one 1920x1080 4:2:0 frame");

// Frames are counted and placed in 64 bits: a sparse input can hold more
// than 2^31 of them, and any real input passes 4 GiB after 1381 frames.
constexpr int64_t frameOffset(int64_t frameIndex) { return frameIndex * static_cast<int64_t>(frameSize); }

// The number of complete frames in `size` bytes of input.
constexpr int64_t wholeFrames(int64_t size) { return size / static_cast<int64_t>(frameSize); }

// Of the `buffered` rows, the last of those before frame `frameCount`, how
// many belong to frames that a file of `knownFrames` whole frames no longer
// holds: rows still in the buffer can be dropped, rows written cannot.
constexpr int64_t rowsPastTheEnd(int64_t frameCount, int64_t buffered, int64_t knownFrames) {
  const int64_t gone = frameCount > knownFrames ? frameCount - knownFrames : 0;
  return gone < buffered ? gone : buffered;
}
