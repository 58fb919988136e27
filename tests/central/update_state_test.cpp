/*
 * Checks the holder of the latest update information, which starts out unknown and is blocked
 * while the information it holds is marked as required. Setting new information replaces the old
 * as a whole, and the answer is true only at the step from free to blocked, which lets a caller
 * warn once per block. A snapshot is a copy, and a writer racing a reader checks that it comes
 * from a single update.
 */
#include "central/update_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace livanto {
namespace {

UpdateState::Info required(bool r) {
  UpdateState::Info i;
  i.Latest = "1.0.80";
  i.Min = "1.0.76";
  i.Required = r;
  i.Available = true;
  return i;
}

TEST(UpdateStateStart, UnknownAndNotBlocked) {
  UpdateState s;
  EXPECT_FALSE(s.Blocked());
  auto v = s.Snapshot();
  EXPECT_FALSE(v.known);
  EXPECT_EQ(v.info, UpdateState::Info{});
}

TEST(UpdateStateSet, AnswersTrueOnlyWhenTheBlockBegins) {
  UpdateState s;
  EXPECT_FALSE(s.Set(required(false)));
  EXPECT_TRUE(s.Snapshot().known);
  EXPECT_FALSE(s.Blocked());
  EXPECT_TRUE(s.Set(required(true)));
  EXPECT_TRUE(s.Blocked());
  // Already blocked, so nothing begins. After the release below, the next required update starts a
  // new block and answers true again.
  EXPECT_FALSE(s.Set(required(true)));
  EXPECT_FALSE(s.Set(required(false)));
  EXPECT_FALSE(s.Blocked());
  EXPECT_TRUE(s.Set(required(true)));
}

TEST(UpdateStateSet, ReplacesEveryField) {
  UpdateState s;
  auto first = required(false);
  first.DownloadURL = "https://central.example/agent.exe";
  first.SHA256 = "ab12";
  first.SizeBytes = 1234;
  s.Set(first);
  UpdateState::Info second;
  second.Latest = "1.0.81";
  s.Set(second);
  auto v = s.Snapshot();
  EXPECT_EQ(v.info, second);
  EXPECT_TRUE(v.info.DownloadURL.empty());
  EXPECT_EQ(v.info.SizeBytes, 0);
}

TEST(UpdateStateJson, ReadsTheHeartbeatKeysLeniently) {
  auto j = nlohmann::json::parse(R"({"current":"1.0.75","latest":"1.0.80","min":"1.0.76","enforce":"hard",
    "available":true,"required":true,"auto_update_enabled":true,"download_url":"u","sha256":"h",
    "size_bytes":99,"extra":1})");
  auto info = j.get<UpdateState::Info>();
  EXPECT_EQ(info.Current, "1.0.75");
  EXPECT_EQ(info.Enforce, "hard");
  EXPECT_TRUE(info.Required && info.Available && info.AutoUpdateEnabled);
  EXPECT_EQ(info.SizeBytes, 99);
  EXPECT_EQ(nlohmann::json(info).get<UpdateState::Info>(), info);

  // A string where a boolean belongs, or a null for a number, must not throw; "required" falls
  // back to false while "latest" is still read.
  auto partial = nlohmann::json::parse(R"({"latest":"2","required":"yes","size_bytes":null})").get<UpdateState::Info>();
  EXPECT_EQ(partial.Latest, "2");
  EXPECT_FALSE(partial.Required);
}

TEST(UpdateStateConcurrency, ReadersNeverSeeHalfAnUpdate) {
  UpdateState s;
  // In both values Latest equals Min, and Required is true exactly when they are "B". A mixture of
  // the two breaks one of these rules, while the empty initial state keeps both, so a read before
  // the first write passes too.
  UpdateState::Info a, b;
  a.Latest = "A";
  a.Min = "A";
  b.Latest = "B";
  b.Min = "B";
  b.Required = true;
  std::atomic<bool> torn{false};
  std::jthread writer([&](std::stop_token st) {
    for (int i = 0; !st.stop_requested() && i < 20000; ++i) s.Set(i % 2 ? a : b);
  });
  for (int i = 0; i < 20000; ++i) {
    auto v = s.Snapshot();
    if (v.info.Latest != v.info.Min || (v.info.Latest == "B") != v.info.Required) torn = true;
  }
  writer.request_stop();
  EXPECT_FALSE(torn);
}

}  // namespace
}  // namespace livanto
