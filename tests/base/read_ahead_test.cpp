#include "base/read_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace livanto {
namespace {

// Every item comes, in the order made, and never more than `ahead` wait at once:
// the maker notes, as it makes each item, how many the caller had taken.
TEST(ReadAhead, HandsOverEveryItemInOrderWithABoundedNumberWaiting) {
  for (std::size_t ahead : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(ahead);
    std::atomic<int> taken{0};
    std::vector<int> waitingAtMake;
    int made = 0;
    ReadAhead<int> items(ahead, [&](std::stop_token) -> std::optional<int> {
      if (made == 200) return std::nullopt;
      waitingAtMake.push_back(made - taken.load());
      return made++;
    });
    std::vector<int> got;
    while (std::optional<int> i = items.next()) {
      got.push_back(*i);
      ++taken;
    }
    EXPECT_FALSE(items.next());  // stays over
    items.stop();
    ASSERT_EQ(got.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(got[i], i);
    // One more than `ahead` may show: the caller counts an item just after taking it.
    for (int w : waitingAtMake) EXPECT_LE(w, static_cast<int>(ahead));
  }
}

// A caller that leaves early stops a maker that would go on for ever, and the
// items it left are dropped with the reader (none outlives it).
TEST(ReadAhead, StoppingEndsAnEndlessMakerAndDropsWhatWasNotTaken) {
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  {
    ReadAhead<std::shared_ptr<int>> items(4, [&](std::stop_token st) -> std::optional<std::shared_ptr<int>> {
      if (st.stop_requested()) return std::nullopt;
      return alive;
    });
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(items.next());
    items.stop();
    EXPECT_FALSE(items.next());
    alive.reset();
  }
  EXPECT_TRUE(watch.expired());

  // Destroyed without taking anything, while the maker waits for room.
  ReadAhead<int> idle(1, [](std::stop_token) -> std::optional<int> { return 1; });
}

// What the maker throws ends the items after the ones made before, and is
// raised by rethrow.
TEST(ReadAhead, AMakersFailureEndsTheItemsAndIsRaisedAfterwards) {
  int made = 0;
  ReadAhead<int> items(2, [&](std::stop_token) -> std::optional<int> {
    if (made == 5) throw std::runtime_error("read failed");
    return made++;
  });
  int got = 0;
  while (items.next()) ++got;
  EXPECT_EQ(got, 5);
  items.stop();
  EXPECT_THROW(
      {
        try {
          items.rethrow();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "read failed");
          throw;
        }
      },
      std::runtime_error);
}

}  // namespace
}  // namespace livanto
