/*
 * Exercises AdminPasswordGuard through check alone, first the comparison of values and then the
 * failure count it keeps for a peer. The timed tests pass in a fake clock, so a minute goes by
 * without waiting.
 */
#include "admin/admin_password.h"

#include <gtest/gtest.h>

namespace livanto::admin {
namespace {

using namespace std::chrono_literals;
using V = PasswordVerdict;

// The returned function reads `now` through `this`, so the clock must stay in place and outlive
// the guard that uses it.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  AdminPasswordGuard::Clock fn() {
    return [this] { return now; };
  }
};

TEST(AdminPassword, ComparesWholeValueAndRefusesAnUnsetSetting) {
  struct Case {
    std::string configured, given;
    V want;
  };
  for (const auto& c : std::vector<Case>{
           {"segredo", "segredo", V::Accepted},
           {"segredo", "segredX", V::Wrong},     // last character
           {"segredo", "segred", V::Wrong},      // shorter
           {"segredo", "segredoo", V::Wrong},    // longer
           {"", "", V::Wrong},                   // unset setting accepts nothing
           {"", "qualquer", V::Wrong},
       }) {
    AdminPasswordGuard g(c.configured);
    EXPECT_EQ(g.check(c.given, "127.0.0.1"), c.want) << c.configured << " / " << c.given;
  }
}

TEST(AdminPassword, FiveFailuresFromOnePeerThrottleItUntilTheMinuteEnds) {
  FakeClock clock;
  AdminPasswordGuard g("segredo", clock.fn());
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(g.check("errada", "10.0.0.1"), V::Wrong) << i;
    clock.now += 5s;
  }
  // Even the right password is not checked while throttled.
  EXPECT_EQ(g.check("segredo", "10.0.0.1"), V::Throttled);
  // Another peer is unaffected.
  EXPECT_EQ(g.check("segredo", "10.0.0.2"), V::Accepted);
  // The minute counts from the first failure (at 0 s; now is 25 s).
  clock.now += 34s;
  // The clock stands at 25 + 34 = 59 s here, one second short of the minute; the next step makes
  // it 60 s.
  EXPECT_EQ(g.check("segredo", "10.0.0.1"), V::Throttled);
  clock.now += 1s;
  EXPECT_EQ(g.check("segredo", "10.0.0.1"), V::Accepted);
}

TEST(AdminPassword, ARightPasswordClearsThePeersFailures) {
  FakeClock clock;
  AdminPasswordGuard g("segredo", clock.fn());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(g.check("errada", "p"), V::Wrong);
  EXPECT_EQ(g.check("segredo", "p"), V::Accepted);
  // Had the four earlier failures still counted, the second of these would already be throttled.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(g.check("errada", "p"), V::Wrong) << i;
  EXPECT_EQ(g.check("errada", "p"), V::Throttled);
}

}  // namespace
}  // namespace livanto::admin
