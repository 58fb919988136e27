// The main of every test executable. A run in which a test skipped (a fixture
// the machine cannot give, MariaDB absent outside scripts/test) and none failed
// exits with kSkippedExit, which CTest shows as skipped instead of passed; the
// skipped tests are listed with their reasons above it.
#include <gtest/gtest.h>

namespace {
// The SKIP_RETURN_CODE of the CTest entries.
constexpr int kSkippedExit = 77;
}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  if (rc != 0) return rc;
  return ::testing::UnitTest::GetInstance()->skipped_test_count() > 0 ? kSkippedExit : 0;
}
