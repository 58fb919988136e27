// The legacy sync profile routes through Router::dispatch over a real SQLite
// store, with the run completions on a real TimerQueue.
#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include <filesystem>

#include "admin/profile_routes.h"
#include "base/timer_queue.h"
#include "store/stored_time.h"
#include "support/log_wait.h"
#include "support/route_call.h"
#include "support/temp_store.h"

namespace livanto::admin {
namespace {

using nlohmann::json;

using Reply = livanto::testing::RouteReply;

// Exercises profile creation, change and deletion, and the runs started for a profile, by sending
// requests to a router and then checking the reply, the stored rows and the log. Starting a run
// writes a running row at once and puts its completion on the shared timer, which marks the row as
// a success about two seconds later. Tests therefore either wait for the completion's log line or
// stop the timer to bring it forward. The thread count comes from /proc/self/task, where Linux
// keeps one entry per thread, and shows that runs do not each get a thread.
std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// GoogleTest builds a new fixture for each test, so rows, log lines and waiting completions never
// carry over from one test to the next.
class ProfileRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Profiles refer to a connection by foreign key, so these two rows must exist before any test
    // can create a profile.
    exec("INSERT INTO connections (id, name, type) VALUES ('c1', 'ERP 1', 'mysql'), ('c2', 'ERP 2', 'mysql')");
    registerProfileRoutes(router, ProfileRoutesDeps{.store = ts.store(), .logger = ts.logger(), .timer = timer});
  }

  Reply call(const std::string& method, const std::string& target, const std::string& body = "") {
    return livanto::testing::callRoute(router, method, target, body);
  }
  // Writes straight to the store and bypasses the routes, for states that the routes would produce
  // slowly or not at all.
  void exec(const std::string& sql) {
    auto l = ts.store().lease();
    l.db().exec(sql);
  }
  // Reads the first column of the first row as text. NULL and a missing row get markers of their
  // own, so a failed comparison tells them apart. The lease is declared before the statement and
  // so outlives it.
  std::string column(const std::string& sql) {
    auto l = ts.store().lease();
    SQLite::Statement q(l.db(), sql);
    return q.executeStep() ? (q.getColumn(0).isNull() ? "<null>" : q.getColumn(0).getString()) : "<no row>";
  }
  std::string create(const json& body) {
    auto r = call("POST", "/api/v1/profiles", body.dump());
    // EXPECT and not ASSERT, because GoogleTest's fatal assertions can only be used in functions
    // returning void.
    EXPECT_EQ(r.status, 201) << r.body;
    return r.parsed().value("id", "");
  }

  // Members are destroyed in reverse order, so the router and the timer go before the store and
  // logger they were given. Keep ts first.
  testsupport::TempStore ts;
  TimerQueue timer{ts.logger(), "[ExecuteSync]"};
  http::Router router;
};

TEST_F(ProfileRoutes, EmptyListsAnswerNull) {
  EXPECT_EQ(call("GET", "/api/v1/profiles").body, "null");
  EXPECT_EQ(call("GET", "/api/v1/profiles?connection_id=c1").body, "null");
  // A profile id that does not exist is no error here: its runs are simply an empty list.
  EXPECT_EQ(call("GET", "/api/v1/sync/any/logs").body, "null");
}

TEST_F(ProfileRoutes, CreateStoresWhatWasSentAndNothingMore) {
  auto r = call("POST", "/api/v1/profiles", R"({"connection_id":"c1"})");
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string id = r.parsed()["id"];
  EXPECT_EQ(id.size(), 36u);
  // The column defaults never apply: an absent direction is empty, is_active false.
  EXPECT_EQ(column("SELECT direction FROM sync_profiles WHERE id = '" + id + "'"), "");
  EXPECT_EQ(column("SELECT is_active FROM sync_profiles WHERE id = '" + id + "'"), "0");
  EXPECT_EQ(column("SELECT name FROM sync_profiles WHERE id = '" + id + "'"), "");
  // Empty optional texts are left out; the keys keep their order.
  EXPECT_TRUE(r.body.starts_with(R"({"id":")" + id + R"(","connection_id":"c1","name":"","direction":"",)"
                                 R"("is_active":false,"created_at":")"))
      << r.body;
  EXPECT_TRUE(ts.logged("[CreateProfile] Criado: " + id));

  // The body is well formed, so it passes parsing and is refused only by the database's foreign
  // key. That is why the answer is 500 with SQLite's own text and not 400.
  auto unknown = call("POST", "/api/v1/profiles", R"({"connection_id":"nope","name":"x"})");
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(unknown.parsed(), json({{"error", "FOREIGN KEY constraint failed"}}));

  // One body that is not JSON, two with a field of the wrong type, and one that is valid JSON but
  // not an object.
  for (const std::string body : {"x", R"({"name":5})", R"({"is_active":"yes"})", "[1]"}) {
    auto bad = call("POST", "/api/v1/profiles", body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_EQ(bad.parsed(), json({{"error", "Invalid request body"}})) << body;
  }
  // Only the first request left a row; neither the foreign key failure nor the four bad bodies
  // did.
  EXPECT_EQ(column("SELECT COUNT(*) FROM sync_profiles"), "1");
}

TEST_F(ProfileRoutes, ReadChangeDelete) {
  const std::string a = create({{"connection_id", "c1"}, {"name", "A"}, {"table_name", "produto"},
                                {"schedule", "*/5 * * * *"}, {"direction", "pull"}, {"is_active", true}});
  const std::string b = create({{"connection_id", "c2"}, {"name", "B"}});
  auto all = call("GET", "/api/v1/profiles").parsed();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["id"], b);  // newest first
  auto ofC1 = call("GET", "/api/v1/profiles?connection_id=c1").parsed();
  ASSERT_EQ(ofC1.size(), 1u);
  EXPECT_EQ(ofC1[0]["schedule"], "*/5 * * * *");
  EXPECT_EQ(ofC1[0]["is_active"], true);
  EXPECT_FALSE(ofC1[0].contains("api_endpoint"));

  auto one = call("GET", "/api/v1/profiles/" + a);
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.parsed()["name"], "A");
  auto missing = call("GET", "/api/v1/profiles/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.parsed(), json({{"error", "Profile not found"}}));

  // Taken before the change, to show that rewriting every field still leaves the creation time
  // alone.
  const std::string createdAt = one.parsed()["created_at"];
  auto changed = call("PUT", "/api/v1/profiles/" + a, R"({"connection_id":"c2","name":"A2","api_endpoint":"/x"})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.parsed()["name"], "A2");
  EXPECT_EQ(changed.parsed()["created_at"], createdAt);
  EXPECT_FALSE(changed.parsed().contains("table_name"));  // every field rewritten, empty ones included
  EXPECT_EQ(column("SELECT connection_id FROM sync_profiles WHERE id = '" + a + "'"), "c2");
  EXPECT_TRUE(ts.logged("[UpdateProfile] Atualizado: " + a));

  // An unknown id is refused and writes nothing.
  auto ghost = call("PUT", "/api/v1/profiles/ghost", R"({"connection_id":"c1","name":"G"})");
  EXPECT_EQ(ghost.status, 404);
  EXPECT_EQ(ghost.parsed(), json({{"error", "Profile not found"}}));
  EXPECT_EQ(column("SELECT COUNT(*) FROM sync_profiles"), "2");
  EXPECT_EQ(call("PUT", "/api/v1/profiles/" + a, "x").status, 400);

  // Deleting is idempotent: an unknown id gets the same 204 as a real one, so the status does not
  // tell whether a row existed.
  EXPECT_EQ(call("DELETE", "/api/v1/profiles/ghost").status, 204);
  auto del = call("DELETE", "/api/v1/profiles/" + a);
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
  EXPECT_EQ(column("SELECT COUNT(*) FROM sync_profiles"), "1");
  EXPECT_TRUE(ts.logged("[DeleteProfile] Excluído: " + a));
}

TEST_F(ProfileRoutes, ARunIsRunningThenSucceedsAboutTwoSecondsLater) {
  const std::string id = create({{"connection_id", "c1"}, {"name", "A"}});
  // Subscribe before starting the run, so that its completion line cannot pass before the wait
  // begins.
  auto lines = ts.logger().Subscribe();
  auto r = call("POST", "/api/v1/sync/" + id, R"({"force":true})");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.parsed(), json({{"message", "Sync started"}, {"status", "pending"}}));
  // The reply says pending, but the row is already stored as running when the request returns.
  auto runs = call("GET", "/api/v1/sync/" + id + "/logs").parsed();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["status"], "running");
  EXPECT_FALSE(runs[0].contains("message"));
  EXPECT_FALSE(runs[0].contains("completed_at"));
  EXPECT_TRUE(ts.logged("[RunSync] Iniciado para perfil: " + id));

  // The completion is due two seconds after the start.
  ASSERT_TRUE(livanto::testing::waitForLog(*lines, "[ExecuteSync] Completed for profile " + id));
  runs = call("GET", "/api/v1/sync/" + id + "/logs").parsed();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["status"], "success");
  EXPECT_EQ(runs[0]["records_count"], 0);
  EXPECT_FALSE(runs[0].contains("message"));
  // No WHERE is needed, since this test has a single run. Both times must parse before they are
  // dereferenced below.
  auto started = parseStoredTime(column("SELECT started_at FROM sync_logs"));
  auto completed = parseStoredTime(column("SELECT completed_at FROM sync_logs"));
  ASSERT_TRUE(started && completed);
  // The lower bound is the delay itself; the upper one leaves two more seconds for a slow machine.
  EXPECT_GE(*completed - *started, std::chrono::seconds(2));
  EXPECT_LT(*completed - *started, std::chrono::seconds(4));
}

TEST_F(ProfileRoutes, ARunOfAnUnknownProfileIsAcceptedAndLeavesNoRow) {
  // The start is acknowledged even though its row cannot be inserted. The failure shows only in
  // the log, and no completion is queued for a run without a row.
  auto r = call("POST", "/api/v1/sync/nope");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(column("SELECT COUNT(*) FROM sync_logs"), "0");
  EXPECT_EQ(timer.pending(), 0u);
  EXPECT_TRUE(ts.logged("[RunSync] Erro no perfil nope: FOREIGN KEY constraint failed"));
}

TEST_F(ProfileRoutes, ManyRunsShareOneTimerAndStoppingItCompletesThem) {
  const std::string id = create({{"connection_id", "c1"}, {"name", "A"}});
  // Measured once the fixture is up, so one thread per run would show as growth over this number.
  const std::size_t before = threadCount();
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(call("POST", "/api/v1/sync/" + id).status, 202);
  EXPECT_LE(threadCount(), before);
  // Holds only while the loop finishes within the two seconds of the first run; after that,
  // completions begin to change the status.
  EXPECT_EQ(column("SELECT COUNT(*) FROM sync_logs WHERE status = 'running'"), "1000");
  // Stopping runs the waiting completions instead of dropping them, and they are finished when it
  // returns, as the count on the next line needs.
  timer.stop();  // as at shutdown, before the store goes
  EXPECT_EQ(column("SELECT COUNT(*) FROM sync_logs WHERE status = 'success'"), "1000");
}

TEST_F(ProfileRoutes, LogLimitHasADefaultAndNoUpperBound) {
  const std::string id = create({{"connection_id", "c1"}, {"name", "A"}});
  // Inserted directly, as runs through the route would each wait for the timer. Ten rows share a
  // second and the fraction separates them: row 1099 starts at 10:01:49.1099.
  for (int i = 0; i < 1100; ++i)
    exec(fmt::format("INSERT INTO sync_logs (profile_id, status, started_at) VALUES ('{}', 'success', '2026-03-01 "
                     "10:{:02}:{:02}.{:04}')",
                     id, i / 600, i / 10 % 60, i));
  struct Case {
    std::string limit;
    std::size_t rows;
  };
  // Zero, negative and unreadable limits fall back to 50. With 1100 rows stored, getting 1000
  // shows that the limit was honoured and not cut short by the data.
  for (const auto& c : std::vector<Case>{{"", 50}, {"0", 50}, {"-3", 50}, {"abc", 50}, {"1000", 1000}, {"7", 7}}) {
    auto r = call("GET", "/api/v1/sync/" + id + "/logs" + (c.limit.empty() ? "" : "?limit=" + c.limit)).parsed();
    EXPECT_EQ(r.size(), c.rows) << c.limit;
  }
}

TEST_F(ProfileRoutes, DeletingAConnectionTakesItsProfilesAndRuns) {
  const std::string id = create({{"connection_id", "c1"}, {"name", "A"}});
  create({{"connection_id", "c2"}, {"name", "B"}});
  call("POST", "/api/v1/sync/" + id);
  // Plain SQL, so the database itself must remove the profile and then its runs. The profile on c2
  // stays, hence the count of 1.
  exec("DELETE FROM connections WHERE id = 'c1'");
  EXPECT_EQ(column("SELECT COUNT(*) FROM sync_profiles"), "1");
  EXPECT_EQ(column("SELECT COUNT(*) FROM sync_logs"), "0");
  timer.stop();  // the waiting completion finds no row and writes nothing
  EXPECT_EQ(column("SELECT COUNT(*) FROM sync_logs"), "0");
}

}  // namespace
}  // namespace livanto::admin
