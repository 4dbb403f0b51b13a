// The straightforward design, for comparison: every whole frame is read
// through a buffered stream and its first row written.
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  constexpr size_t rowLength = 1920;
  constexpr size_t frameLength = 1920 * 1080 * 3 / 2;
  if (argc != 3) {
    return 1;
  }
  std::FILE* in = std::fopen(argv[1], "rb");
  std::FILE* out = std::fopen(argv[2], "wb");
  auto* frame = static_cast<unsigned char*>(std::malloc(frameLength));
  if (in == nullptr || out == nullptr || frame == nullptr) {
    return 1;
  }
  int frameCount = 0;
  while (std::fread(frame, 1, frameLength, in) == frameLength) {
    std::fwrite(frame, rowLength, 1, out);
    if (frameCount % 10 == 0) {
      std::printf("frame# %d:\r", frameCount);
      std::fflush(stdout);
    }
    ++frameCount;
  }
  std::printf("frames written: %d\n", frameCount);
  std::free(frame);
  std::fclose(in);
  return std::fclose(out) == 0 ? 0 : 1;
}
