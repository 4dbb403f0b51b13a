// The console's text on its way out, against a console that records what
// it is given and a clock the test sets.
#include <gtest/gtest.h>

#include <string>

#include "console.h"
#include "messages.h"
#include "platform.h"

namespace {

std::string written; // what reached the console
int writes = 0;      // in how many calls
int64_t clockNow = 0;

class ConsoleTest : public testing::Test {
protected:
  void SetUp() override {
    written.clear();
    writes = 0;
    clockNow = 1000000000;
    startConsole(&console);
  }
  Console console{};
};

} // namespace

void writeConsole(const char* text, size_t length) {
  written.append(text, length);
  writes += length > 0 ? 1 : 0;
}

int64_t monotonicNanoseconds() { return clockNow; }

namespace {

// Names and reasons of every length, around the buffer's size, come out
// whole between the message's own texts.
TEST_F(ConsoleTest, NamesOfAnyLengthComeOutWhole) {
  for (const size_t length : {size_t{1}, size_t{4000}, sizeof console.text, size_t{20000}}) {
    const std::string name(length, 'n');
    const std::string reason(length / 2 + 1, 'r');
    written.clear();
    sayName(&console, inputOpenFormat, name.c_str());
    EXPECT_EQ(written, std::string("Input file \"").append(name).append("\" not found\n")) << length;
    written.clear();
    sayName(&console, readErrorFormat, name.c_str(), reason.c_str());
    EXPECT_EQ(
        written,
        std::string("Input file \"").append(name).append("\" cannot be read: ").append(reason).append("\n"))
        << length;
  }
}

TEST_F(ConsoleTest, AMessageFollowsThePendingProgress) {
  sayProgress(&console, 0); // the first goes at once
  sayProgress(&console, 10);
  EXPECT_EQ(written, "frame# 0:\r");
  say(&console, summaryFormat, int64_t{11});
  EXPECT_EQ(written, "frame# 0:\rframe# 10:\rframes written: 11\n");
}

// Away from a terminal, progress goes out at most ten times a second.
TEST_F(ConsoleTest, ProgressIsFlushedTenTimesASecond) {
  sayProgress(&console, 0);
  EXPECT_EQ(writes, 1);
  for (int64_t frame = 10; frame < 1000; frame += 10) {
    clockNow += 1000000; // a frame every millisecond
    sayProgress(&console, frame);
  }
  EXPECT_EQ(writes, 1) << "held within the first 100 ms";
  clockNow += 100000000;
  sayProgress(&console, 1000);
  EXPECT_EQ(writes, 2);
  std::string expected;
  for (int64_t frame = 0; frame <= 1000; frame += 10) {
    expected.append("frame# ").append(std::to_string(frame)).append(":\r");
  }
  EXPECT_EQ(written, expected) << "no line lost or reordered";
}

TEST_F(ConsoleTest, ProgressShowsAtOnceOnATerminal) {
  console.toTerminal = true;
  for (int64_t frame = 0; frame < 50; frame += 10) {
    sayProgress(&console, frame);
  }
  EXPECT_EQ(writes, 5);
}

// A buffer that fills before a flush is due goes out whole, then fills again.
TEST_F(ConsoleTest, AFullBufferIsFlushed) {
  sayProgress(&console, 0);
  const int64_t lines = static_cast<int64_t>(sizeof console.text) / 19 + 10;
  for (int64_t i = 1; i <= lines; ++i) {
    sayProgress(&console, 1000000000 + i * 10); // "frame# 10000000NN:\r", 19 bytes
  }
  EXPECT_EQ(writes, 2);
  EXPECT_LE(written.size(), 10 + sizeof console.text);
}

} // namespace
