// How long a stored file's interrupted calls are tried again.
#include <gtest/gtest.h>

#include "transfer.h"

namespace {

constexpr int64_t start = 5000000000; // any clock reading

TEST(Retries, TriedForTheBoundThenGivenUp) {
  Retries retries{};
  EXPECT_TRUE(tryAgain(&retries, start, false));
  EXPECT_TRUE(tryAgain(&retries, start + 1, false));
  EXPECT_TRUE(tryAgain(&retries, start + retryNanoseconds - 1, false));
  EXPECT_FALSE(tryAgain(&retries, start + retryNanoseconds, false));
}

TEST(Retries, TheBoundCountsFromTheFirstOfARow) {
  Retries retries{};
  EXPECT_TRUE(tryAgain(&retries, start, false));
  retries.count = 0; // a call went through
  EXPECT_TRUE(tryAgain(&retries, start + retryNanoseconds, false));
  EXPECT_TRUE(tryAgain(&retries, start + 2 * retryNanoseconds - 1, false));
}

// The first interruption may be the stop's own signal: it is tried once more.
TEST(Retries, AfterAStopOnlyOnce) {
  Retries retries{};
  EXPECT_TRUE(tryAgain(&retries, start, true));
  EXPECT_FALSE(tryAgain(&retries, start + 1, true));
}

// Storage that keeps refusing is asked again after growing pauses, the
// first try at once: the whole bound then takes a few dozen tries, not a
// hot loop of millions.
TEST(Retries, PausesGrowToABound) {
  EXPECT_EQ(retryPause(1), 0);
  EXPECT_EQ(retryPause(2), 1000000);
  EXPECT_EQ(retryPause(3), 2000000);
  EXPECT_EQ(retryPause(8), 64000000);
  EXPECT_EQ(retryPause(1000), 64000000);
  int tries = 0;
  for (int64_t waited = 0; waited < retryNanoseconds; waited += retryPause(++tries)) {
  }
  EXPECT_LT(tries, 50);
}

} // namespace
