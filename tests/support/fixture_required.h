#pragma once
// Fixtures that a test sets up from the machine it runs on (a tmpfs it mounts,
// a device file): where one cannot be had the test says so and skips, and CTest
// shows its entry as skipped (test_main.cpp). A run that must set up every one of
// them (CI, as root: LIVANTO_TEST_REQUIRE_FIXTURES=1) fails instead, so such a
// test can never skip its way through CI.
#include <gtest/gtest.h>

namespace livanto::testsupport {

// True when LIVANTO_TEST_REQUIRE_FIXTURES=1.
bool fixturesRequired();

}  // namespace livanto::testsupport

// Ends the current test (or SetUp) for want of a fixture: a failure when the run
// requires every fixture, else a skip. `why` is streamed into the message.
#define LIVANTO_SKIP_WITHOUT_FIXTURE(why)                                                                   \
  do {                                                                                                      \
    if (::livanto::testsupport::fixturesRequired())                                                         \
      GTEST_FAIL() << "fixture required (LIVANTO_TEST_REQUIRE_FIXTURES=1) but not available: " << why;      \
    else                                                                                                    \
      GTEST_SKIP() << why;                                                                                  \
  } while (0)
