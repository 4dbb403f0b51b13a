// The yardstick: the least a program can do for the same output. From a
// regular file every row is read with io_uring, up to 512 in flight at once,
// into one buffer that is written in a single block. From a pipe each row is
// read and the rest of the frame spliced to /dev/null through a widened pipe.
// A regular-file output is flushed to storage before it is closed, as the
// tool does. No messages and no checks beyond completeness.
#include <fcntl.h>
#include <liburing.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr long rowLength = 1920;
constexpr long frameLength = 1920 * 1080 * 3 / 2;
constexpr unsigned depth = 512;

// Reads exactly `length` bytes unless the input ends; returns the bytes read.
long readFully(int in, char* bytes, long length) {
  long done = 0;
  while (done < length) {
    const ssize_t got = read(in, bytes + done, static_cast<size_t>(length - done));
    if (got <= 0) {
      break;
    }
    done += got;
  }
  return done;
}

// Rows of a pipe: the rest of each frame goes to /dev/null without a copy.
long pipeRows(int in, char** rows) {
  int maxSize = 1 << 20;
  if (FILE* limit = std::fopen("/proc/sys/fs/pipe-max-size", "r")) {
    if (std::fscanf(limit, "%d", &maxSize) != 1) {
      maxSize = 1 << 20;
    }
    std::fclose(limit);
  }
  fcntl(in, F_SETPIPE_SZ, maxSize);
  const int null = open("/dev/null", O_WRONLY);
  long capacity = 1024;
  long frames = 0;
  *rows = static_cast<char*>(std::malloc(capacity * rowLength));
  for (;;) {
    if (frames == capacity) {
      capacity *= 2;
      *rows = static_cast<char*>(std::realloc(*rows, capacity * rowLength));
    }
    if (readFully(in, *rows + frames * rowLength, rowLength) < rowLength) {
      return frames;
    }
    long rest = frameLength - rowLength;
    while (rest > 0) {
      const ssize_t moved = splice(in, nullptr, null, nullptr, static_cast<size_t>(rest), SPLICE_F_MOVE);
      if (moved <= 0) {
        return frames;
      }
      rest -= moved;
    }
    ++frames;
  }
}

// Rows of a regular file, read by offset with many reads in flight.
long fileRows(int in, long size, char** rows) {
  posix_fadvise(in, 0, 0, POSIX_FADV_RANDOM);
  const long frames = size / frameLength;
  *rows = static_cast<char*>(std::malloc(frames * rowLength + 1));
  io_uring ring{};
  if (*rows == nullptr || io_uring_queue_init(depth, &ring, 0) != 0) {
    return -1;
  }
  long submitted = 0;
  long completed = 0;
  while (completed < frames) {
    while (submitted < frames && submitted - completed < depth) {
      io_uring_sqe* entry = io_uring_get_sqe(&ring);
      io_uring_prep_read(entry, in, *rows + submitted * rowLength, rowLength, submitted * frameLength);
      ++submitted;
    }
    io_uring_submit(&ring);
    io_uring_cqe* done = nullptr;
    if (io_uring_wait_cqe(&ring, &done) != 0 || done->res != rowLength) {
      return -1;
    }
    io_uring_cqe_seen(&ring, done);
    ++completed;
    while (completed < frames && io_uring_peek_cqe(&ring, &done) == 0) {
      if (done->res != rowLength) {
        return -1;
      }
      io_uring_cqe_seen(&ring, done);
      ++completed;
    }
  }
  return frames;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    return 1;
  }
  const int in = open(argv[1], O_RDONLY);
  const int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0666);
  struct stat inStatus {};
  struct stat outStatus {};
  if (in < 0 || out < 0 || fstat(in, &inStatus) != 0 || fstat(out, &outStatus) != 0) {
    return 1;
  }
  char* rows = nullptr;
  const long frames = S_ISREG(inStatus.st_mode) ? fileRows(in, inStatus.st_size, &rows) : pipeRows(in, &rows);
  if (frames < 0) {
    return 1;
  }
  const long length = frames * rowLength;
  const bool written = write(out, rows, static_cast<size_t>(length)) == length;
  const bool stored = !S_ISREG(outStatus.st_mode) || fdatasync(out) == 0;
  return written && stored && close(out) == 0 ? 0 : 1;
}
