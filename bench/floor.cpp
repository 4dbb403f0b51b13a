// The yardstick: the least a program can do for the same output. Every row is
// read with io_uring, a few dozen in flight at once, into one buffer that is
// written in a single block. No messages and no checks beyond completeness.
#include <fcntl.h>
#include <liburing.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  constexpr long rowLength = 1920;
  constexpr long frameLength = 1920 * 1080 * 3 / 2;
  constexpr unsigned depth = 64;
  if (argc != 3) {
    return 1;
  }
  const int in = open(argv[1], O_RDONLY);
  const int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0666);
  struct stat status {};
  if (in < 0 || out < 0 || fstat(in, &status) != 0) {
    return 1;
  }
  posix_fadvise(in, 0, 0, POSIX_FADV_RANDOM);
  const long frames = status.st_size / frameLength;
  auto* rows = static_cast<char*>(std::malloc(frames * rowLength + 1));
  io_uring ring{};
  if (rows == nullptr || io_uring_queue_init(depth, &ring, 0) != 0) {
    return 1;
  }
  long submitted = 0;
  long completed = 0;
  while (completed < frames) {
    while (submitted < frames && submitted - completed < depth) {
      io_uring_sqe* entry = io_uring_get_sqe(&ring);
      io_uring_prep_read(entry, in, rows + submitted * rowLength, rowLength, submitted * frameLength);
      ++submitted;
    }
    io_uring_submit(&ring);
    io_uring_cqe* done = nullptr;
    if (io_uring_wait_cqe(&ring, &done) != 0 || done->res != rowLength) {
      return 1;
    }
    io_uring_cqe_seen(&ring, done);
    ++completed;
    while (completed < frames && io_uring_peek_cqe(&ring, &done) == 0) {
      if (done->res != rowLength) {
        return 1;
      }
      io_uring_cqe_seen(&ring, done);
      ++completed;
    }
  }
  return write(out, rows, frames * rowLength) == frames * rowLength && close(out) == 0 ? 0 : 1;
}
