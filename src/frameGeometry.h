// Frame geometry of the input video, fixed at build time.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int32_t frameWidth = 1920;  // luma samples per row
constexpr int32_t frameHeight = 1080; // rows

// 8-bit YUV 4:2:0: a full-size luma plane and two quarter-size chroma planes.
constexpr size_t frameSize = static_cast<size_t>((frameWidth * frameHeight * 3) / 2);

static_assert(frameSize == 3110400, "one 1920x1080 4:2:0 frame");
