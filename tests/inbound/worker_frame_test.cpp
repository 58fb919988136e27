// The frame the inbound workers share, against the central-service fake: the
// defaults each worker's style fills, the error texts of refused calls, and the
// loop's log lines (where the order puller and the pushers differ).
#include "inbound/worker_frame.h"

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/logger.h"
#include "support/central_fake.h"
#include "support/worker_config.h"
#include "support/log_wait.h"

namespace livanto::inbound {
namespace {

using namespace std::chrono_literals;
using livanto::testing::CentralFake;
using livanto::testing::FakeReply;

class WorkerFrameTest : public ::testing::Test {
 protected:
  WorkerConfig config() { return livanto::testing::fakeWorkerConfig(fake_, logger_); }
  static WorkerStyle style(std::size_t errorBodyBytes, bool exceptionsAsLaterCycles) {
    return WorkerStyle{.tag = "[TESTWORKER]", .interval = 45s, .batchLimit = 0, .logExchanges = false,
                       .errorBodyBytes = errorBodyBytes, .exceptionsAsLaterCycles = exceptionsAsLaterCycles};
  }

  CentralFake fake_;
  std::ostringstream out_;
  Logger logger_{"", 0, Logger::Options{.out = &out_, .err = &out_}};
};

TEST_F(WorkerFrameTest, ZeroSettingsTakeTheStylesDefaultsAndSetOnesStay) {
  WorkerFrame bare(config(), style(std::string::npos, false));
  EXPECT_EQ(bare.config().Interval, 45s);
  EXPECT_EQ(bare.config().BatchLimit, 0);  // a style without a batch limit leaves it 0
  EXPECT_EQ(bare.config().RequestTimeout, 30s);
  EXPECT_NE(bare.config().HTTPClient, nullptr);  // a client of its own

  WorkerConfig set = config();
  set.Interval = 5s;
  set.BatchLimit = 9;
  set.RequestTimeout = 2s;
  WorkerStyle limited = style(std::string::npos, false);
  limited.batchLimit = 50;
  WorkerFrame configured(set, limited);
  EXPECT_EQ(configured.config().Interval, 5s);
  EXPECT_EQ(configured.config().BatchLimit, 9);
  EXPECT_EQ(configured.config().RequestTimeout, 2s);
  EXPECT_EQ(withDefaults(WorkerConfig{}).BatchLimit, 50);
}

TEST_F(WorkerFrameTest, RefusedCallsNameTheStatusAndAsMuchBodyAsTheStyleKeeps) {
  const std::string body(300, 'x');
  fake_.always("GET", "/api/workers/7/pending-things", FakeReply::text(503, body));
  fake_.always("POST", "/api/workers/7/things-status", FakeReply::text(400, body));
  fake_.always("POST", "/api/workers/7/things-ok", FakeReply::text(302, "moved"));
  struct Case {
    std::size_t keep;
    std::string shown;
  };
  for (const Case& c : {Case{200, body.substr(0, 200)}, Case{std::string::npos, body}}) {
    WorkerFrame frame(config(), style(c.keep, false));
    auto got = frame.fetch("pending-things", "pending-things");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "http 503: " + c.shown);
    auto sent = frame.post("things-status", "things-status", R"({"results":[]})");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, "http 400: " + c.shown);
    EXPECT_TRUE(frame.post("things-ok", "things-ok", "{}"));  // below 400 is taken
  }
  const auto posted = fake_.requests("POST", "/api/workers/7/things-status");
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].header("X-Worker-Key"), "key-secret");
  EXPECT_EQ(posted[0].body, R"({"results":[]})");
}

// The order puller logs an exception of its first cycle as a later cycle's; the
// pushers name the first cycle whatever went wrong.
TEST_F(WorkerFrameTest, TheLoopLogsItsLifeAndNamesFailedCyclesByTheStyle) {
  for (bool asLater : {false, true}) {
    std::ostringstream out;
    Logger log("", 0, Logger::Options{.out = &out, .err = &out});
    WorkerConfig cfg = config();
    cfg.Log = &log;
    WorkerFrame frame(cfg, style(std::string::npos, asLater));
    int cycles = 0;
    auto lines = log.Subscribe();
    std::optional<Result<>> ended;
    std::jthread t([&](std::stop_token st) {
      ended = frame.run(st, "norvix-erp", [&]() -> Result<> {
        ++cycles;
        throw std::runtime_error("boom");
      });
    });
    ASSERT_TRUE(livanto::testing::waitForLog(*lines, "boom"));
    t.request_stop();
    t.join();
    ASSERT_TRUE(ended && !*ended);
    EXPECT_TRUE(ended->error().is(kErrCanceled));
    EXPECT_EQ(cycles, 1);  // the next one is 45 s away
    std::vector<std::string> got;
    for (const auto& e : log.Snapshot()) got.push_back(e.level + " " + e.msg);
    const std::vector<std::string> want = {
        "info [TESTWORKER] iniciado (worker=7, erp=norvix-erp, interval=45s)",
        asLater ? "error [TESTWORKER] erro no ciclo: boom" : "error [TESTWORKER] erro no primeiro ciclo: boom",
        "info [TESTWORKER] encerrando"};
    EXPECT_EQ(got, want) << asLater;
  }
}

}  // namespace
}  // namespace livanto::inbound
