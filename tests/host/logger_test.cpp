/*
 * Logs 501 numbered entries and checks that the snapshot holds 500, from "entry 2" to "entry 501":
 * the oldest one was dropped.
 */
#include "host/logger.h"

#include <gtest/gtest.h>

#include <sstream>

namespace livanto {
namespace {

TEST(LoggerRing, KeepsTheNewest500OldestFirst) {
  std::ostringstream out, err;
  Logger log("", 0, Logger::Options{.out = &out, .err = &err});
  for (int i = 1; i <= 501; ++i) log.info("entry {}", i);
  auto snap = log.Snapshot();
  ASSERT_EQ(snap.size(), 500u);
  EXPECT_EQ(snap.front().msg, "entry 2");
  EXPECT_EQ(snap.back().msg, "entry 501");
}

}  // namespace
}  // namespace livanto
