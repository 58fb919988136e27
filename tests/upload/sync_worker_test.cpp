/*
 * Drives SyncWorker from queue to HTTP and back: rows are enqueued in a real SQLite store, a tick
 * sends them in batches to a fake central service, and the tests compare the requests received
 * with the row states, control rows and logs left behind. Answers must be set on the fake before
 * the tick that needs them. Most tests call tick() directly, with a clock they move by elapse and
 * retry waits that are recorded instead of slept; the others run the real loop and steer it by a
 * ticker, a wake or a stop.
 */
#include "upload/sync_worker.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "admin/metrics_routes.h"
#include "base/log_value.h"
#include "base/ticker.h"
#include "base/text.h"
#include "store/cipher.h"
#include "support/fixture_required.h"
#include "support/full_disk.h"
#include "support/manual_ticker.h"
#include "upload/upload_queue_fixture.h"

namespace livanto {
namespace {

using namespace std::chrono_literals;
using livanto::testing::FakeReply;
using livanto::testing::WorkerRig;

// The rig is a base class, so tests use its worker, fake service and store by their bare names,
// and each test gets its own.
class SyncWorkerTest : public ::testing::Test, public WorkerRig {};

TEST_F(SyncWorkerTest, EmptyQueueSendsAndLogsNothing) {
  ASSERT_TRUE(worker->tick());
  EXPECT_EQ(central.requests().size(), 0u);
  // An idle tick must stay silent at info level, or an empty queue would fill the log at every
  // firing.
  EXPECT_FALSE(fx.logged("info", "[SYNC]"));
}

// Every row of the batch keeps its own line, in id order, at debug level; a
// hundred lines share one log entry, so the last, partial entry must not be lost.
TEST_F(SyncWorkerTest, EveryRowOfTheBatchIsListedInDebugEntriesOfAHundredLines) {
  std::vector<std::string> expected;
  for (int i = 1; i <= 101; ++i) {
    // Only the last row is an UPDATE. It is also the one that falls into the second log entry, so
    // a lost or repeated tail cannot pass for one of the first hundred lines.
    const auto id = enqueue("products", fmt::format("P{}", i), "{}", "int-1", i == 101 ? "UPDATE" : "INSERT");
    expected.push_back(fmt::format("[SYNC] Item: id={} entity=products external_id=P{} change={}", id, i,
                                   i == 101 ? "UPDATE" : "INSERT"));
  }
  central.always("POST", kRoute, FakeReply::json(200, {{"status", "success"}}));
  ASSERT_TRUE(worker->tick());

  std::vector<std::size_t> perEntry;
  std::vector<std::string> lines;
  for (const auto& e : fx.logger->Snapshot()) {
    if (e.msg.rfind("[SYNC] Item:", 0) != 0) continue;
    EXPECT_EQ(e.level, "debug");
    std::size_t n = 0;
    // Splits one entry into its lines and counts them. When no newline is left, end becomes the
    // size and at moves past it, which ends the loop: "a\nb" gives "a", then "b", and n is 2.
    for (std::size_t at = 0; at <= e.msg.size(); ++n) {
      const std::size_t end = std::min(e.msg.find('\n', at), e.msg.size());
      lines.push_back(e.msg.substr(at, end - at));
      at = end + 1;
    }
    perEntry.push_back(n);
  }
  EXPECT_EQ(perEntry, (std::vector<std::size_t>{100, 1}));
  EXPECT_EQ(lines, expected);
  EXPECT_TRUE(fx.logged("info", "[SYNC] Processando 101 item(ns) da fila — products=101"));
}

TEST_F(SyncWorkerTest, GroupsGoOutInEntityOrderWithTheExactBodyAndHeaders) {
  // The odd spacing is deliberate: the request must carry this text compacted, as checked further
  // down.
  const auto p1 = enqueue("products", "P1", R"({ "name" : "Caneta azul",  "price": 1.5 })");
  const auto p2 = enqueue("products", "P2", R"({"name":"Lápis"})", "int-1", "UPDATE");
  // Enqueued last but sent first, because groups follow the entity order and not the queue order.
  const auto c1 = enqueue("companies", "C1", R"({"name":"Matriz"})", "int-1", "DELETE");
  central.always("POST", kRoute, FakeReply::json(200, {{"status", "success"}}));

  ASSERT_TRUE(worker->tick());
  const auto reqs = sent();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("X-Worker-Key"), "key-secret-123");
    EXPECT_EQ(r.header("X-Worker-Version"), "1.0.75");
  }
  const auto first = reqs[0].json();
  EXPECT_EQ(first.at("entity_type"), "companies");
  const std::string syncId = first.at("sync_id");
  EXPECT_EQ(syncId.size(), 36u);
  // The version digit of a UUID follows two groups and two hyphens: 8 + 1 + 4 + 1 puts it at index
  // 14.
  EXPECT_EQ(syncId[14], '4');  // version 4
  // Compared as text, since a comparison of parsed JSON would not notice a change in the order of
  // the keys.
  EXPECT_EQ(reqs[0].body, "{\"sync_id\":\"" + syncId +
                              "\",\"batch_number\":1,\"total_batches\":1,\"entity_type\":\"companies\","
                              "\"operation_type\":\"initial_load\",\"data\":[{\"id\":\"C1\",\"externalId\":\"C1\","
                              "\"operation\":\"delete\",\"data\":{\"name\":\"Matriz\"},\"checksum\":\"ck-C1\"}]}");
  const auto second = reqs[1].json();
  EXPECT_EQ(second.at("entity_type"), "products");
  EXPECT_NE(second.at("sync_id"), syncId);
  ASSERT_EQ(second.at("data").size(), 2u);
  EXPECT_EQ(second.at("data")[0].at("operation"), "insert");
  EXPECT_EQ(second.at("data")[1].at("operation"), "update");
  // The row's data travels as JSON, compacted but otherwise byte for byte.
  EXPECT_NE(reqs[1].body.find(R"("data":{"name":"Caneta azul","price":1.5})"), std::string::npos) << reqs[1].body;

  for (auto id : {p1, p2, c1}) EXPECT_EQ(row(id).status, "completed");
  EXPECT_EQ(fx.scalar("SELECT initial_load_done FROM sync_control WHERE entity_type='products'"), 1);
  // This column holds the queue id of the last row sent, not the sync_id of the request.
  EXPECT_EQ(fx.scalar("SELECT last_sync_id FROM sync_control WHERE entity_type='products'"), p2);
  EXPECT_EQ(fx.scalar("SELECT record_count FROM sync_control WHERE entity_type='products'"), 2);
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM sync_control WHERE last_sync_at IS NOT NULL"), 2);
  // One stamp for each accepted group, so two groups of the same integration stamp it twice.
  EXPECT_EQ(lastSyncCalls, (std::vector<std::string>{"int-1", "int-1"}));
  auto integration = integrations.GetByID("int-1");
  ASSERT_TRUE(integration);
  EXPECT_TRUE(integration->LastSync.has_value());
  // No run is registered with the hook in this test, so the batch rows carry an empty sync_id.
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM sync_logs_detail WHERE message='Batch sent successfully' AND "
                      "batch_number=1 AND sync_id='' AND integration_id='int-1'"),
            2);
  EXPECT_EQ(fx.scalar("SELECT record_count FROM sync_logs_detail WHERE entity_type='products'"), 2);
  ASSERT_EQ(hook.calls.size(), 2u);
  EXPECT_EQ(hook.calls[1].entity, "products");
  EXPECT_EQ(hook.calls[1].sent, 2);
  EXPECT_EQ(hook.calls[1].failed, 0);
  EXPECT_TRUE(fx.logged("info", "Successfully sent 2 records to central API (sync_id: "));
  EXPECT_FALSE(fx.logged("info", "after retry"));

  // The next batch of the same entity is a delta, and its count adds up.
  const auto p3 = enqueue("products", "P3", R"({"name":"Borracha"})");
  central.clearRequests();
  ASSERT_TRUE(worker->tick());
  ASSERT_EQ(sent().size(), 1u);
  // The first accepted batch set initial_load_done, and that flag turns the operation type from
  // initial_load into delta. The count then goes from 2 to 3.
  EXPECT_EQ(sent()[0].json().at("operation_type"), "delta");
  EXPECT_EQ(fx.scalar("SELECT record_count FROM sync_control WHERE entity_type='products'"), 3);
  EXPECT_EQ(fx.scalar("SELECT last_sync_id FROM sync_control WHERE entity_type='products'"), p3);
}

TEST_F(SyncWorkerTest, UnlistedEntityTypesFollowTheListedOnesAndInactiveIntegrationsWait) {
  // Enqueued in the reverse of the expected order, so sending in queue order would fail the checks
  // below.
  enqueue("zz_custom", "X1", "{}");
  enqueue("orders", "O1", "{}");
  enqueue("customers", "K1", "{}");
  const auto off = enqueue("products", "P9", "{}", "int-off");
  central.always("POST", kRoute, FakeReply::json(200, {}));
  ASSERT_TRUE(worker->tick());
  const auto reqs = sent();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].json().at("entity_type"), "customers");
  EXPECT_EQ(reqs[1].json().at("entity_type"), "orders");
  EXPECT_EQ(reqs[2].json().at("entity_type"), "zz_custom");
  // The row of the inactive integration is neither sent nor marked as failed; it simply stays in
  // the queue.
  EXPECT_EQ(row(off).status, "pending");
}

TEST_F(SyncWorkerTest, OneRequestPerIntegrationAndEntityWithMappedChangeTypes) {
  fx.exec("INSERT INTO integrations (id, name, connection_id, server_url, status) VALUES "
          "('int-2', 'Outra', 'conn-1', 'http://central-c', 'active')");
  creds["int-2"] = creds["int-1"];
  // The worker id is part of the request path, so each integration's uploads arrive on a route of
  // their own and can be counted apart.
  creds["int-2"].WorkerID = 8;
  struct Case { const char* change; const char* operation; };
  // MERGE and the empty text have no operation of their own and fall back to insert. No row is
  // dropped for its change type.
  const Case cases[] = {{"INSERT", "insert"}, {"UPDATE", "update"}, {"DELETE", "delete"},
                        {"insert", "insert"}, {"MERGE", "insert"},  {"", "insert"}};
  for (const Case& c : cases) enqueue("products", fmt::format("P-{}", c.change), "{}", "int-1", c.change);
  enqueue("products", "Q1", "{}", "int-2");
  central.always("POST", kRoute, FakeReply::json(200, {}));
  central.always("POST", "/api/workers/8/sync-data", FakeReply::json(200, {}));
  ASSERT_TRUE(worker->tick());
  // Six rows of one entity travel in one request, and the seventh goes out separately because it
  // belongs to another integration.
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(central.count("POST", "/api/workers/8/sync-data"), 1u);
  const auto data = sent()[0].json().at("data");
  ASSERT_EQ(data.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(data[i].at("operation"), cases[i].operation) << "change type '" << cases[i].change << "'";
}

TEST_F(SyncWorkerTest, AnswerSequencesDecideTriesWaitsAndRowStates) {
  struct Case {
    const char* name;
    std::vector<int> answers;  // 0 drops the connection unanswered
    std::size_t requests;
    std::size_t waits;
    const char* rowStatus;
    long long retryCount;
    const char* error;
  };
  // Only the refusal with 422 adds to the row's retry count. Trouble with the key, the account or
  // the service leaves it at 0, so such rows do not use up their tries. A 5xx or a dropped
  // connection is tried up to four times within one send, with a wait before each new try, and the
  // stored error names the last answer.
  const Case cases[] = {
      {"three 5xx then accepted", {500, 500, 500, 200}, 4, 3, "completed", 0, ""},
      {"refused rows count a try", {422}, 1, 0, "error", 1, "central API returned client error: 422"},
      {"forbidden is an enrolment problem", {403}, 1, 0, "error", 0, "central API denied access to the account (HTTP 403)"},
      {"stale key does not count", {401}, 1, 0, "error", 0, "central API returned client error: 401"},
      {"four 5xx", {500, 502, 503, 500}, 4, 3, "error", 0, "failed after 4 attempts: server error: HTTP 500"},
      {"transport error then accepted", {0, 200}, 2, 1, "completed", 0, ""},
      {"no content is accepted", {204}, 1, 0, "completed", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    central.clearRequests();
    waits.clear();
    elapse(10min);  // past any outage wait the previous case began
    // Rows that an earlier case left in error are taken again and travel in the same batch, so the
    // checks look for this case's own row instead of comparing the whole body.
    const auto id = enqueue("products", c.name, "{}");
    for (int a : c.answers) {
      FakeReply r = a == 204 ? FakeReply::text(204, "", "") : FakeReply::json(a == 0 ? 200 : a, {});
      r.drop = a == 0;
      central.enqueue("POST", kRoute, r);
    }
    ASSERT_TRUE(worker->tick());
    EXPECT_EQ(sent().size(), c.requests);
    // Every try carries the whole batch again.
    for (const auto& r : sent()) {
      EXPECT_NE(r.body.find(c.name), std::string::npos);
      // The body is the same to the byte, sync_id included, so a repeated try can be recognised as
      // the same batch.
      EXPECT_EQ(r.body, sent().front().body);
    }
    EXPECT_EQ(waits.size(), c.waits);
    const auto st = row(id);
    EXPECT_EQ(st.status, c.rowStatus);
    EXPECT_EQ(st.retries, c.retryCount);
    if (std::string(c.error).empty()) EXPECT_EQ(st.error, "");
    else EXPECT_EQ(st.error, c.error);
  }
  // r = 37: (0.5 * 37 / 100 + 0.75) times 1 s, 2 s and 4 s.
  central.clearRequests();
  waits.clear();
  elapse(10min);
  enqueue("cities", "W1", "{}");
  for (int a : {500, 500, 500, 200}) reply(a);
  ASSERT_TRUE(worker->tick());
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{935ms, 1870ms, 3740ms}));
  EXPECT_TRUE(fx.logged("warn", "[SEND] Retry attempt 1/3 after 935ms..."));
  EXPECT_TRUE(fx.logged("warn", "[SEND] Retry attempt 3/3 after 3.74s..."));
  EXPECT_TRUE(fx.logged("info", "after retry"));
  // Metrics count a send with all its tries as one call: three failed tries followed by an
  // acceptance give one success, three retries and no error.
  const auto m = worker->GetMetrics().GetAll().at("cities");
  EXPECT_EQ(m.RetryCount, 3);
  EXPECT_EQ(m.SuccessCount, 1);
  EXPECT_EQ(m.ErrorCount, 0);
}

TEST_F(SyncWorkerTest, ARedirectDeliversNothingAndCompletesNothing) {
  // Both methods would be answered here, because an HTTP client may turn a redirected POST into a
  // GET. Following the redirect either way would therefore be seen in the counts below.
  central.always("GET", "/landing", FakeReply::json(200, {}));
  central.always("POST", "/landing", FakeReply::json(200, {}));
  central.enqueue("POST", kRoute, FakeReply::redirect(302, central.baseURL() + "/landing"));
  const auto id = enqueue("products", "P1", "{}");
  ASSERT_TRUE(worker->tick());
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(central.count("GET", "/landing") + central.count("POST", "/landing"), 0u);
  const auto st = row(id);
  EXPECT_EQ(st.status, "error");
  EXPECT_EQ(st.retries, 0);
  EXPECT_EQ(st.error, "central API answered HTTP 302 instead of accepting the batch");
  // A redirect must not pass for a delivery: the initial load stays open and the row waits in
  // error without a counted try.
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM sync_control WHERE initial_load_done = 1"), 0);
}

TEST_F(SyncWorkerTest, AnOutageBacksOffAndLosesNoRow) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(enqueue("products", fmt::format("P{}", i), "{}"));
  central.always("POST", kRoute, FakeReply::json(503, {}));
  // Eleven minutes of ticks every ten seconds: sends at 0, 30, 90, 210 and 450 s
  // (waits of 30 s doubling to the 5-minute cap), four tries each.
  for (int t = 0; t < 66; ++t) {
    ASSERT_TRUE(worker->tick());
    elapse(10s);
  }
  EXPECT_EQ(sent().size(), 20u);
  EXPECT_TRUE(fx.logged("warn", "[SEND] Integration int-1: central service unavailable — next try in 300 s"));
  for (auto id : ids) {
    EXPECT_EQ(row(id).status, "error");
    // Still 0 after 20 failed requests. Counting them would take the rows past the limit of three
    // tries, and they would never go out again.
    EXPECT_EQ(row(id).retries, 0);
  }
  central.always("POST", kRoute, FakeReply::json(200, {}));
  ASSERT_TRUE(worker->tick());  // at 660 s: still waiting for 750 s
  EXPECT_EQ(sent().size(), 20u);
  elapse(90s);
  ASSERT_TRUE(worker->tick());
  for (auto id : ids) EXPECT_EQ(row(id).status, "completed");
  // The rows come back together as one batch once the wait ends at 450 + 300 = 750 s.
  EXPECT_EQ(sent().back().json().at("data").size(), 5u);
  // Delivered: the next failure starts again from 30 s.
  enqueue("products", "P9", "{}");
  central.always("POST", kRoute, FakeReply::json(503, {}));
  ASSERT_TRUE(worker->tick());
  EXPECT_TRUE(fx.logged("warn", "[SEND] Integration int-1: central service unavailable — next try in 30 s"));
}

TEST_F(SyncWorkerTest, OneIntegrationsOutageNeverHoldsAnother) {
  fx.exec("INSERT INTO integrations (id, name, connection_id, server_url, status) VALUES "
          "('int-2', 'Outra', 'conn-1', 'http://central-c', 'active')");
  creds["int-2"] = creds["int-1"];
  creds["int-2"].WorkerID = 8;
  const std::string route2 = "/api/workers/8/sync-data";
  central.always("POST", kRoute, FakeReply::json(503, {}));
  central.always("POST", route2, FakeReply::json(200, {}));
  // Companies is sent before products, so this group meets the outage first and the products row
  // shows what happens to the groups behind it.
  const auto down = enqueue("companies", "C1", "{}");
  const auto downLater = enqueue("products", "P1", "{}");
  ASSERT_TRUE(worker->tick());
  // The failed group ends the integration's turn; its other groups wait untouched.
  EXPECT_EQ(sent().size(), 4u);
  EXPECT_EQ(row(down).status, "error");
  EXPECT_EQ(row(downLater).status, "pending");
  // Both ticks, at 10 and 20 s, lie inside the 30 s wait of int-1, so only int-2 may send.
  for (int t = 1; t <= 2; ++t) {
    elapse(10s);
    const auto up = enqueue("products", fmt::format("Q{}", t), "{}", "int-2");
    ASSERT_TRUE(worker->tick());
    EXPECT_EQ(row(up).status, "completed") << "tick " << t;
  }
  EXPECT_EQ(sent().size(), 4u);  // int-1 still waits out its 30 s
  EXPECT_EQ(central.count("POST", route2), 2u);
}

// A 429 is a pause the central service asks for: no retry within the send, no
// try counted, the integration waits what Retry-After says (bounded; 30 s
// without a readable one) while another integration goes on, then its rows go
// out once.
TEST_F(SyncWorkerTest, TooManyRequestsKeepsTheTriesWaitsAndThenDeliversOnce) {
  addSecondIntegration();
  central.always("POST", kRoute2, FakeReply::json(200, {}));
  struct Case {
    const char* retryAfter;  // nullptr: no header
    std::chrono::seconds wait;
  };
  // The rig's clock reads 2026-03-01 12:00:00 UTC.
  const Case cases[] = {
      {nullptr, 30s},
      {"7", 7s},
      {" 12 ", 12s},
      {"900", 300s},  // at most five minutes
      {"99999999999999999999999", 300s},
      {"Sun, 01 Mar 2026 12:01:30 GMT", 90s},
      {"Sun, 01 Mar 2026 11:00:00 GMT", 0s},  // already past: the next firing
      {"soon", 30s},
      {"-5", 30s},
  };
  int turn = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retryAfter ? c.retryAfter : "no Retry-After");
    central.clearRequests();
    elapse(10min);
    const auto mine = enqueue("products", fmt::format("P{}", ++turn), "{}");
    FakeReply tooMany = FakeReply::json(429, {{"error", "slow down"}});
    if (c.retryAfter) tooMany.headers.emplace_back("Retry-After", c.retryAfter);
    // The queued answer is used up first; after it the standing 200 applies, so only the first
    // send of the case is told to wait.
    central.enqueue("POST", kRoute, tooMany);
    central.always("POST", kRoute, FakeReply::json(200, {}));
    waits.clear();

    ASSERT_TRUE(worker->tick());
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_TRUE(waits.empty());  // no retry inside the send
    EXPECT_EQ(row(mine).status, "error");
    EXPECT_EQ(row(mine).retries, 0);
    EXPECT_EQ(row(mine).error, fmt::format("central API asked to wait (HTTP 429): next try in {} s", c.wait.count()));
    EXPECT_TRUE(fx.logged("warn", fmt::format("[SEND] Integration int-1: central service asked to wait (HTTP 429) — "
                                              "next try in {} s",
                                              c.wait.count())));
    // Checks both sides of the limit: one second before the wait ends nothing goes out for int-1
    // while int-2 is served, and the last second releases it. A wait of 0 has no earlier side to
    // check.
    if (c.wait > 0s) {
      elapse(c.wait - 1s);
      const auto theirs = enqueue("customers", fmt::format("K{}", turn), "{}", "int-2");
      ASSERT_TRUE(worker->tick());
      EXPECT_EQ(sent().size(), 1u) << "sent before its wait ended";
      EXPECT_EQ(row(theirs).status, "completed");
      elapse(1s);
    }
    ASSERT_TRUE(worker->tick());
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(row(mine).status, "completed");
    EXPECT_EQ(row(mine).retries, 0);
    // One more tick with nothing left to send shows that the accepted rows are not taken a second
    // time.
    ASSERT_TRUE(worker->tick());
    EXPECT_EQ(sent().size(), 2u);  // delivered once
  }
}

TEST_F(SyncWorkerTest, RefusedRowsStopAfterThreeTicks) {
  const auto id = enqueue("products", "P1", "{}");
  central.always("POST", kRoute, FakeReply::json(422, {}));
  // No time passes between the ticks, so a refusal starts no waiting period. Ticks one to three
  // send and count a try each; at three the row is no longer picked up, and the last two ticks
  // send nothing.
  for (int t = 0; t < 5; ++t) ASSERT_TRUE(worker->tick());
  EXPECT_EQ(sent().size(), 3u);
  EXPECT_EQ(row(id).retries, 3);
}

TEST_F(SyncWorkerTest, AnIntegrationWithoutCredentialsIsParkedUntilItHasThem) {
  // A row without an integration id is looked up under the id "default", as the log line and the
  // credentials set further down show.
  const auto orphan = enqueue("products", "P1", "{}", "");
  creds.erase("int-1");
  const auto mine = enqueue("products", "P2", "{}");
  for (int t = 0; t < 3; ++t) ASSERT_TRUE(worker->tick());
  EXPECT_EQ(central.requests().size(), 0u);
  for (auto id : {orphan, mine}) {
    EXPECT_EQ(row(id).status, "pending");
    EXPECT_EQ(row(id).error, "");
  }
  int parkedLines = 0;
  // Adds 1 for each exact match. Three ticks must produce a single line, so a parked integration
  // does not repeat its message at every firing.
  for (const auto& e : fx.logger->Snapshot())
    parkedLines += e.msg == "[SEND] Cannot send: integration int-1 has no worker credentials. Register the worker "
                            "via the panel first.";
  EXPECT_EQ(parkedLines, 1);
  EXPECT_TRUE(fx.logged("error", "[SEND] Cannot send: integration default has no worker credentials."));

  creds["int-1"] = creds["default"] = Credentials{.IntegrationID = "int-1", .WorkerID = 7, .APIKey = "key-secret-123",
                                                  .PairingCode = {}, .Status = "online", .WorkerName = {},
                                                  .AccountID = 0, .CentralAPIURL = central.baseURL()};
  central.always("POST", kRoute, FakeReply::json(200, {}));
  // No time is moved before this tick: credentials are looked up again at once, with no wait to
  // sit out as after an outage.
  ASSERT_TRUE(worker->tick());
  EXPECT_EQ(row(mine).status, "completed");
  EXPECT_EQ(row(orphan).status, "completed");
  EXPECT_TRUE(fx.logged("info", "[SEND] Integration int-1 has worker credentials now — its rows go out again"));
}

TEST_F(SyncWorkerTest, ARowWithBrokenDataFailsAlone) {
  const auto good1 = enqueue("products", "P1", R"({"a":1})");
  const auto bad = enqueue("products", "P2", R"({"a":)");
  const auto empty = enqueue("products", "P3", "");
  const auto good2 = enqueue("products", "P4", R"({"a":2})");
  // Texts the JSON library reads only in part: embedded as they are, they would
  // break the batch around them.
  const auto marked = enqueue("products", "P5", "\xEF\xBB\xBF{\"a\":5}");
  // The length is given because a plain C string would end at the NUL. Seven characters of JSON,
  // the NUL and the x make nine.
  const auto nul = enqueue("products", "P6", std::string("{\"a\":6}\0x", 9));
  reply(200);
  ASSERT_TRUE(worker->tick());
  ASSERT_EQ(sent().size(), 1u);
  ASSERT_TRUE(nlohmann::json::accept(sent()[0].body)) << sent()[0].body;
  EXPECT_EQ(sent()[0].json().at("data").size(), 2u);
  EXPECT_EQ(row(good1).status, "completed");
  EXPECT_EQ(row(good2).status, "completed");
  for (auto id : {bad, empty, marked, nul}) {
    const auto st = row(id);
    EXPECT_EQ(st.status, "error");
    // Broken data counts as a try, because sending the row again cannot mend it.
    EXPECT_EQ(st.retries, 1);
    EXPECT_TRUE(st.error.starts_with(fmt::format("invalid JSON data in queue row {}: ", id))) << st.error;
  }
  // The two rows after good2 have higher ids but were not delivered, so the control row must stop
  // at good2.
  EXPECT_EQ(fx.scalar("SELECT last_sync_id FROM sync_control WHERE entity_type='products'"), good2);
}

TEST_F(SyncWorkerTest, FailurePathReportsToLogRunHookEventsAndMetrics) {
  hook.runId = "run-42";
  enqueue("products", "P1", "{}");
  enqueue("products", "P2", "{}");
  reply(422);
  ASSERT_TRUE(worker->tick());
  // One log row for the failed group although it holds two rows. It carries the run id that the
  // hook supplied.
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM sync_logs_detail WHERE level='ERROR' AND message='Send failed: "
                      "products' AND details='central API returned client error: 422' AND sync_id='run-42'"),
            1);
  ASSERT_EQ(hook.calls.size(), 1u);
  EXPECT_EQ(hook.calls[0].sent, 0);
  EXPECT_EQ(hook.calls[0].failed, 2);
  // Likewise one event per failed group, while the hook is told the number of rows, 2.
  ASSERT_EQ(events.got.size(), 1u);
  EXPECT_EQ(events.got[0].first, "sync:error");
  EXPECT_EQ(events.got[0].second, (nlohmann::json{{"integration_id", "int-1"},
                                               {"entity_type", "products"},
                                               {"message", "central API returned client error: 422"}}));
  EXPECT_TRUE(fx.logged("error", "Failed to send to central API: central API returned client error: 422"));

  // Success while the run is registered stamps the batch row with its id.
  enqueue("cities", "C1", "{}");
  reply(200);
  ASSERT_TRUE(worker->tick());
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM sync_logs_detail WHERE message='Batch sent successfully' AND "
                      "sync_id='run-42'"),
            1);
}

TEST_F(SyncWorkerTest, MetricsRouteShowsOneFailureInThreeSends) {
  // The refused row is taken again together with the third one, yet the metrics count sends and
  // not rows: three calls and one error.
  for (int status : {200, 422, 200}) {
    enqueue("products", fmt::format("P{}", status), "{}");
    reply(status);
    ASSERT_TRUE(worker->tick());
  }
  http::Router router;
  admin::registerMetricsRoutes(router, {.metrics = &worker->GetMetrics(), .now = {}});
  http::Request req;
  req.method = "GET";
  req.path = req.target = "/api/v1/metrics/sync";
  // The request is dispatched straight through the router, so the route is tested without a server
  // or a socket.
  const auto res = router.dispatch(req);
  ASSERT_EQ(res.status, 200);
  const auto j = nlohmann::json::parse(res.body);
  EXPECT_EQ(j.at("summary").at("total_calls"), 3);
  EXPECT_EQ(j.at("summary").at("total_errors"), 1);
  EXPECT_EQ(j.at("summary").at("error_rate").dump(), "33.33333333333333");
  EXPECT_EQ(j.at("entities").at("products").at("error_rate").dump(), "33.33333333333333");
}

TEST_F(SyncWorkerTest, LogsKeepBodiesShortAndSecretsOut) {
  // The user info in this URL must reach neither the payload lines nor the address line, which is
  // expected without it at the end.
  creds["int-1"].CentralAPIURL = fmt::format("http://ops:pw@127.0.0.1:{}", central.port());
  const std::string big(3000, 'x');
  enqueue("products", "P1", fmt::format(R"({{"blob":"{}"}})", big));
  reply(200);
  ASSERT_TRUE(worker->tick());
  bool sawPayload = false;
  for (const auto& e : fx.logger->Snapshot()) {
    EXPECT_EQ(e.msg.find("key-secret-123"), std::string::npos) << e.msg;
    EXPECT_EQ(e.msg.find("ops:pw"), std::string::npos) << e.msg;
    if (e.msg.starts_with("[SEND] Payload JSON: ")) {
      sawPayload = true;
      EXPECT_LT(e.msg.size(), 600u);
      // The number in the tail is what was cut off, the body's size less the kept bytes. The body
      // is plain ASCII here, so the cut falls exactly at the limit.
      EXPECT_TRUE(e.msg.ends_with(fmt::format("… ({} bytes)", sent()[0].body.size() - kLogValueBytes))) << e.msg;
    }
  }
  // Without this the checks in the loop would pass even if no payload line had been logged.
  EXPECT_TRUE(sawPayload);
  EXPECT_TRUE(fx.logged("info", fmt::format("[SEND] Sending to: http://127.0.0.1:{}/api/workers/7/sync-data",
                                            central.port())));
}

TEST_F(SyncWorkerTest, UnusableOrUnreachableURLsKeepTheirUserInfoOutOfErrors) {
  struct Case { const char* url; const char* errorStart; std::size_t waits; };
  // An unusable scheme fails before the first try, so nothing is waited for. A refused connection
  // goes through all four tries with three waits between them. Neither counts against the row.
  const Case cases[] = {
      {"ftp://ops:pw@127.0.0.1:1", "failed to create request: ", 0},
      {"http://ops:pw@127.0.0.1:1", "failed after 4 attempts: ", 3},  // nothing listens on port 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    waits.clear();
    elapse(10min);
    creds["int-1"].CentralAPIURL = c.url;
    const auto id = enqueue("products", c.errorStart, "{}");
    ASSERT_TRUE(worker->tick());
    EXPECT_EQ(waits.size(), c.waits);
    const auto st = row(id);
    EXPECT_TRUE(st.error.starts_with(c.errorStart)) << st.error;
    EXPECT_EQ(st.error.find("ops:pw"), std::string::npos) << st.error;
    EXPECT_EQ(st.retries, 0);
  }
  for (const auto& e : fx.logger->Snapshot()) EXPECT_EQ(e.msg.find("ops:pw"), std::string::npos) << e.msg;
}

TEST_F(SyncWorkerTest, StartRunsNoTickBeforeTheFirstPeriodAndStopsAtOnce) {
  enqueue("products", "P1", "{}");
  worker->Start();
  // A second Start on a running worker must do nothing; the count of start lines below proves that
  // only one loop began.
  worker->Start();
  worker->Stop();
  EXPECT_EQ(central.requests().size(), 0u);
  int started = 0;
  for (const auto& e : fx.logger->Snapshot()) started += e.msg.starts_with("SyncWorker started");
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(fx.logged("info", "Batch size: 500"));
}

TEST_F(SyncWorkerTest, TheLoopSendsWhatIsQueuedAtEachTickOfItsTicker) {
  auto ticker = std::make_shared<livanto::testing::ManualTicker>();
  // Set before Start, so the loop never waits on the real ticker.
  worker->SetTicker(ticker);
  central.always("POST", kRoute, FakeReply::json(200, {}));
  const auto first = enqueue("products", "P1", "{}");
  worker->Start();
  // The ticker counts how often the loop has come to wait for it. The first wait means the loop is
  // ready, and wait n + 1 means that the tick after firing n has finished, which lets the test
  // read the rows without sleeping.
  ASSERT_TRUE(ticker->waitForWaits(1));
  EXPECT_EQ(central.requests().size(), 0u);  // nothing before the first tick
  ticker->fire();
  ASSERT_TRUE(ticker->waitForWaits(2));  // that tick has ended
  EXPECT_EQ(row(first).status, "completed");
  const auto second = enqueue("products", "P2", "{}");
  ticker->fire();
  ASSERT_TRUE(ticker->waitForWaits(3));
  worker->Stop();
  EXPECT_EQ(sent().size(), 2u);
  EXPECT_EQ(row(second).status, "completed");
}

// Rows that should not wait for the firing (a run's load has ended) go out at a
// wake, on the real ticker whose next firing is an hour away, at every wake.
TEST_F(SyncWorkerTest, AWakeSendsWhatIsQueuedWithoutWaitingForTheFiring) {
  // The next firing lies far beyond the time limit of the polling below, so any request seen must
  // come from a wake.
  worker->SetTicker(std::make_shared<PeriodicTicker>(std::chrono::hours(1)));
  central.always("POST", kRoute, FakeReply::json(200, {}));
  worker->Start();
  // Polls until the fake has received n requests or 60 seconds are over. The limit only ends a
  // hanging test; a working one leaves within a few milliseconds of the send.
  const auto sentWithin = [&](std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (central.requests().size() < n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return central.requests().size() >= n;
  };
  const auto first = enqueue("products", "P1", "{}");
  worker->WakeNow();
  ASSERT_TRUE(sentWithin(1));
  const auto second = enqueue("products", "P2", "{}");
  worker->WakeNow();
  ASSERT_TRUE(sentWithin(2));
  // A request reaches the fake before its rows are marked, so the row states are read only after
  // the worker has stopped.
  worker->Stop();
  EXPECT_EQ(row(first).status, "completed");
  EXPECT_EQ(row(second).status, "completed");
  EXPECT_EQ(sent().size(), 2u);
}

// Each request as "<integration><rows>" in the order the fake received them.
std::vector<std::string> requestSequence(const WorkerRig& w) {
  std::vector<std::string> seq;
  // "A" is the rig's standard route and "B" any other path, with the number of rows in the request
  // behind it: "A10" is ten rows of int-1.
  for (const auto& r : w.central.requests())
    seq.push_back(fmt::format("{}{}", r.path == WorkerRig::kRoute ? "A" : "B", r.json().at("data").size()));
  return seq;
}

// A backlog goes out at the central service's pace: one firing, and every next
// batch as soon as the one before was accepted whole, one request at a time. A
// small integration whose rows arrive meanwhile goes right after the batch in
// flight, never behind the whole backlog.
TEST_F(SyncWorkerTest, ABacklogGoesOutAtTheCentralServicesPaceAndOthersBetweenItsBatches) {
  useSettings(UploadSettings{.batchSize = 10, .centralURL = {}});
  addSecondIntegration();
  auto ticker = std::make_shared<livanto::testing::ManualTicker>();
  worker->SetTicker(ticker);
  FakeReply ok = FakeReply::json(200, {});
  ok.delay = 20ms;  // time for a second request to overlap, were one ever made
  FakeReply held = ok;
  // The gate holds the answer to the second batch until the test opens it, which fixes the moment
  // when the other integration's rows arrive.
  held.gate = "second batch";
  central.enqueue("POST", kRoute, ok);
  central.enqueue("POST", kRoute, held);
  central.always("POST", kRoute, ok);
  central.always("POST", kRoute2, ok);
  std::vector<std::int64_t> rows;
  for (int i = 0; i < 25; ++i) rows.push_back(enqueue("products", fmt::format("P{}", i), "{}"));

  worker->Start();
  ASSERT_TRUE(ticker->waitForWaits(1));
  ticker->fire();
  // Returns once the second batch is in flight. Rows queued from here on cannot be part of it, and
  // they must still be served before the third batch.
  ASSERT_TRUE(central.waitForGateWaiters("second batch", 1));
  for (int i = 0; i < 3; ++i) rows.push_back(enqueue("customers", fmt::format("K{}", i), "{}", "int-2"));
  central.openGate("second batch");
  ASSERT_TRUE(ticker->waitForWaits(2));  // drained; the loop waits for its next firing
  worker->Stop();

  // 25 rows in batches of 10 make 10, 10 and 5. The three rows of int-2 come between the second
  // and the last batch, all from a single firing.
  EXPECT_EQ(requestSequence(*this), (std::vector<std::string>{"A10", "A10", "B3", "A5"}));
  EXPECT_EQ(central.maxInFlight(), 1);
  for (auto id : rows) EXPECT_EQ(row(id).status, "completed") << id;
  EXPECT_EQ(fx.scalar("SELECT record_count FROM sync_control WHERE entity_type = 'products'"), 25);
}

// Whatever ends a batch without its acceptance sends the integration back to the
// firings: nothing more goes out until the next one (and past its wait), and then
// the rest drains again, every row once.
TEST(SyncWorkerPace, AFailureSendsTheIntegrationBackToTheFirings) {
  struct Case {
    const char* name;
    std::vector<int> second;  // the answers to the second batch's tries
    const char* rowStatus;    // of its rows afterwards
    long long retries;
  };
  const Case cases[] = {
      {"refused", {422}, "error", 1},
      {"an outage", {503, 503, 503, 503}, "error", 0},
      {"too many requests", {429}, "error", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A rig of its own for each case, so row states, queued answers and waits of one case cannot
    // leak into the next.
    WorkerRig w;
    w.useSettings(UploadSettings{.batchSize = 10, .centralURL = {}});
    auto ticker = std::make_shared<livanto::testing::ManualTicker>();
    w.worker->SetTicker(ticker);
    std::vector<std::int64_t> rows;
    for (int i = 0; i < 25; ++i) rows.push_back(w.enqueue("products", fmt::format("P{}", i), "{}"));
    w.reply(200);
    for (int a : c.second) w.reply(a);
    w.central.always("POST", WorkerRig::kRoute, FakeReply::json(200, {}));

    w.worker->Start();
    ASSERT_TRUE(ticker->waitForWaits(1));
    ticker->fire();
    ASSERT_TRUE(ticker->waitForWaits(2));
    // The first batch plus each try of the second; the third batch must not follow in the same
    // firing.
    EXPECT_EQ(w.sent().size(), 1 + c.second.size());
    for (int i = 0; i < 10; ++i) EXPECT_EQ(w.row(rows[i]).status, "completed");
    // Row 10 is the first of the failed second batch. Row 20 opens the third, which was never
    // attempted and so is still pending.
    EXPECT_EQ(w.row(rows[10]).status, c.rowStatus);
    EXPECT_EQ(w.row(rows[10]).retries, c.retries);
    EXPECT_EQ(w.row(rows[20]).status, "pending");

    w.elapse(10min);  // past any wait the failure began
    ticker->fire();
    ASSERT_TRUE(ticker->waitForWaits(3));
    w.worker->Stop();
    // The requests after the failed ones were all accepted: every row once.
    const auto sent = w.sent();
    std::map<std::string, int> delivered;
    for (std::size_t k = 0; k < sent.size(); ++k) {
      // Request 0 is the first batch, and the requests from 1 up to the number of failed answers
      // belong to the batch that was not accepted. For the outage that skips requests 1 to 4.
      if (k >= 1 && k <= c.second.size()) continue;  // the failed batch's tries
      // Kept in a variable because a reference into a temporary document would dangle while the
      // loop runs.
      const nlohmann::json body = sent[k].json();
      for (const auto& rec : body.at("data")) delivered[rec.at("id").get<std::string>()]++;
    }
    EXPECT_EQ(delivered.size(), 25u);
    for (const auto& [id, n] : delivered) EXPECT_EQ(n, 1) << id;
    for (auto id : rows) EXPECT_EQ(w.row(id).status, "completed") << id;
  }
}

// A tick on a thread of its own, as the loop runs it, stopped from the test.
struct TickThread {
  // The thread is declared after result and so starts only when result exists. Since the thread
  // writes to it, the test must join before reading.
  explicit TickThread(SyncWorker& w) : thread([&w, this] { result = w.tick(); }) {}
  Result<> result;
  std::thread thread;
};

TEST_F(SyncWorkerTest, StopCutsAHangingCentralCallShort) {
  FakeReply hang = FakeReply::json(200, {});
  hang.gate = "never";
  central.always("POST", kRoute, hang);
  const auto id = enqueue("products", "P1", "{}");
  TickThread t(*worker);
  // Stop has to hit a call that is already waiting for its answer; stopping earlier would test
  // something else.
  ASSERT_TRUE(central.waitForGateWaiters("never", 1));
  const auto stopAt = std::chrono::steady_clock::now();
  worker->Stop();
  t.thread.join();
  // A liveness bound, not a speed check: without the cancel the call would wait
  // out its 30-second limit and then try again.
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 10s);
  ASSERT_TRUE(t.result);
  // A cancelled call could look like a transport error, which is normally tried again. Once the
  // worker is stopped there must be no second request.
  EXPECT_EQ(sent().size(), 1u);
  const auto st = row(id);
  EXPECT_EQ(st.status, "error");  // taken again at the next start
  EXPECT_EQ(st.retries, 0);
  EXPECT_TRUE(st.error.starts_with("upload stopped: ")) << st.error;
  EXPECT_NE(st.error.find("context canceled"), std::string::npos) << st.error;
  // Lets the held answer go before the rig is torn down.
  central.openGate("never");
}

TEST_F(SyncWorkerTest, StopEndsTheRetryWaitWithoutAnotherTry) {
  worker->SetSleeper(nullptr);  // the real wait: 0.94 s, 1.87 s, then 3.74 s
  central.always("POST", kRoute, FakeReply::json(503, {}));
  const auto id = enqueue("products", "P1", "{}");
  // Subscribed before the thread starts, so the line the loop below looks for cannot be missed.
  auto q = fx.logger->Subscribe();
  TickThread t(*worker);
  bool waiting = false;
  // Takes log entries until the third retry is announced. The pop gives up after 30 seconds
  // without an entry, which leaves waiting false and fails the assertion after the loop.
  while (auto e = q->pop(30s))
    if ((waiting = e->msg.starts_with("[SEND] Retry attempt 3/3"))) break;
  ASSERT_TRUE(waiting);
  // The announced wait is 3.74 s, so the stop arrives while the worker is still sleeping ahead of
  // its fourth try.
  worker->Stop();
  t.thread.join();
  fx.logger->Unsubscribe(q);
  EXPECT_EQ(sent().size(), 3u);  // the fourth try never went out
  const auto st = row(id);
  EXPECT_EQ(st.status, "error");
  EXPECT_EQ(st.retries, 0);
  // The text keeps the answer that caused the wait, unlike the stop during a call, where the
  // cancellation itself is the error.
  EXPECT_EQ(st.error, "upload stopped: server error: HTTP 503");
}

TEST_F(SyncWorkerTest, StoredWorkerCredentialsAuthenticateTheUpload) {
  auto cipher = Cipher::New(std::string(32, 'k'));
  ASSERT_TRUE(cipher);
  WorkerCredentials stored(*fx.store, *cipher, *fx.logger);
  ASSERT_TRUE(stored.SetupTable());
  Credentials c;
  c.IntegrationID = "int-1";
  c.WorkerID = 7;
  c.APIKey = "sealed-at-rest";
  c.Status = "online";
  c.CentralAPIURL = central.baseURL();
  ASSERT_TRUE(stored.Store(c));
  // The worker reads credentials through this callback when it needs them, so the key in the
  // request header shows that it survived being stored and loaded again.
  SyncWorker real(*fx.logger, cdc.queue(), http, [&](std::string_view id) { return stored.LoadByIntegration(id); },
                  [&](std::string_view id) { return integrations.UpdateLastSync(id); });
  const auto id = enqueue("products", "P1", "{}");
  reply(200);
  ASSERT_TRUE(real.tick());
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].header("X-Worker-Key"), "sealed-at-rest");
  EXPECT_EQ(row(id).status, "completed");
  EXPECT_TRUE(integrations.GetByID("int-1")->LastSync.has_value());
}

TEST_F(SyncWorkerTest, HandedInSettingsSizeTheBatchAndNameTheCentralServiceOfBareCredentials) {
  creds["int-1"].CentralAPIURL.clear();  // enrolled without a URL of its own
  // A successful result that holds an empty optional means "no credentials", which is different
  // from a lookup that failed.
  auto lookup = [&](std::string_view id) -> Result<std::optional<Credentials>> {
    auto it = creds.find(std::string(id));
    if (it == creds.end()) return std::optional<Credentials>();
    return std::optional<Credentials>(it->second);
  };
  auto noStamp = [](std::string_view) -> Result<> { return {}; };
  SyncWorker configured(*fx.logger, cdc.queue(), http, lookup, noStamp,
                        UploadSettings{.batchSize = 2, .centralURL = central.baseURL()});
  configured.SetSleeper([](std::chrono::nanoseconds) {});
  EXPECT_EQ(configured.batchSize(), 2);
  for (const char* id : {"P1", "P2", "P3"}) enqueue("products", id, "{}");
  reply(200);
  ASSERT_TRUE(configured.tick());
  // Three rows with a batch size of 2 leave one row behind: a direct tick sends a single batch,
  // and only the running loop goes on with the rest at once.
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].json().at("data").size(), 2u);
}

// The store on a filesystem of its own, filled to its last byte: the marks and
// the control rows meet SQLite's real SQLITE_FULL. Before each fill the WAL is
// folded into the database file, so the next write that needs a page has none.
class SyncWorkerOnAFullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first because the rig puts its store on this disk. Where no such filesystem can be
    // made, the rig is never built.
    if (!disk_.ok()) LIVANTO_SKIP_WITHOUT_FIXTURE(disk_.why());
    rig_ = std::make_unique<WorkerRig>(disk_.path());
    rig_->central.always("POST", WorkerRig::kRoute, FakeReply::json(200, {}));
  }
  void fill() {
    // Space left over in the WAL could take a small write even on a full disk, so without this
    // step the failure would not come at a predictable point.
    rig_->fx.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    disk_.fill();
  }
  // `n` rows of products from P<from>, their queue ids.
  std::vector<std::int64_t> enqueueProducts(int from, int n) {
    std::vector<std::int64_t> ids;
    for (int i = from; i < from + n; ++i) ids.push_back(rig_->enqueue("products", fmt::format("P{}", i), R"({"n":1})"));
    return ids;
  }
  // The uploader's loop for `n` ticks, ten seconds apart.
  void ticks(int n) {
    for (int t = 0; t < n; ++t) {
      // A full disk is no failure of the tick itself. It keeps returning success and the loop
      // keeps running, so recovery needs no restart.
      ASSERT_TRUE(rig_->worker->tick());
      rig_->elapse(10s);
    }
  }
  std::vector<std::string> errorLines() {
    std::vector<std::string> out;
    for (const auto& e : rig_->fx.logger->Snapshot())
      if (e.level == "error" || e.level == "warn") out.push_back(e.msg);
    return out;
  }
  // Every external id the central service received, with how often.
  std::map<std::string, int> delivered() {
    std::map<std::string, int> out;
    for (const auto& r : rig_->sent()) {
      const auto body = r.json();
      for (const auto& rec : body.at("data")) out[rec.at("id").get<std::string>()]++;
    }
    return out;
  }

  // Declared before the rig, so that on teardown the rig closes its store files while the
  // filesystem under them still exists.
  testing::FullDisk disk_{24};
  std::unique_ptr<WorkerRig> rig_;
};

TEST_F(SyncWorkerOnAFullDisk, NoOutageNoSecondPostAndEveryRowOnceWhenSpaceIsBack) {
  WorkerRig& w = *rig_;
  // Queued while there is still room, because the queue is stored on the same disk that is about
  // to be filled.
  const auto ids = enqueueProducts(0, 200);

  // The control row cannot be made: nothing is sent, nothing is marked, and two
  // minutes of ticks say so twice.
  fill();
  ticks(12);
  EXPECT_EQ(w.sent().size(), 0u);
  EXPECT_EQ(w.row(ids[0]).status, "pending");
  EXPECT_EQ(w.row(ids[0]).retries, 0);
  auto lines = errorLines();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("[SyncWorker] falha do armazenamento local: products (200 rows) not sent: "
                                   "failed to get sync control: database or disk is full"))
      << lines[0];

  // Space again: the very next tick sends, with no outage to wait out.
  disk_.release();
  // Directly after the release and without extra time: a local storage failure must not start the
  // 30 s wait that an outage of the central service does.
  ASSERT_TRUE(w.worker->tick());
  ASSERT_EQ(w.sent().size(), 1u);
  EXPECT_EQ(w.row(ids[0]).status, "completed");
  EXPECT_TRUE(w.fx.logged("info", "[SyncWorker] armazenamento local voltou a gravar"));

  // Full again with the control row in place: the batch goes out and is
  // accepted, but its marks cannot be written. It is held, not posted again,
  // while the disk stays full, and recorded once there is room.
  const auto more = enqueueProducts(200, 200);
  fill();
  ticks(6);
  // The earlier post plus one for the new batch. Six ticks bring no third, although its rows still
  // read pending because their marks could not be written.
  EXPECT_EQ(w.sent().size(), 2u);
  EXPECT_EQ(w.row(more[0]).status, "pending");
  for (const auto& l : errorLines()) EXPECT_EQ(l.find("central service unavailable"), std::string::npos) << l;
  disk_.release();
  ASSERT_TRUE(w.worker->tick());
  // The marks are written from what the worker held on to, without another post. The record count
  // then rises from 200 to 400, once for each batch.
  EXPECT_EQ(w.sent().size(), 2u);
  for (auto id : more) EXPECT_EQ(w.row(id).status, "completed");
  EXPECT_EQ(w.fx.scalar("SELECT record_count FROM sync_control WHERE entity_type = 'products'"), 400);
  const auto got = delivered();
  ASSERT_EQ(got.size(), 400u);
  for (const auto& [id, n] : got) EXPECT_EQ(n, 1) << id;
}

TEST(RetryWait, StaysInsideTheJitterBands) {
  using std::chrono::nanoseconds;
  // The second try has a base of 1 s, and only the random number's last two digits matter:
  // 1,000,000,000 leaves 0 and gives the lower end, 0.75 s. With 99 the factor is 0.5 * 0.99 +
  // 0.75 = 1.245, so the waits reach 1.245, 2.49 and 4.98 s for tries two, three and four.
  EXPECT_EQ(SyncWorker::retryWait(2, 1'000'000'000), nanoseconds(750'000'000));
  EXPECT_EQ(SyncWorker::retryWait(2, 99), nanoseconds(1'245'000'000));
  EXPECT_EQ(SyncWorker::retryWait(3, 199), nanoseconds(2'490'000'000));
  EXPECT_EQ(SyncWorker::retryWait(4, 0), nanoseconds(3'000'000'000));
  EXPECT_EQ(SyncWorker::retryWait(4, 99), nanoseconds(4'980'000'000));
}

TEST(LogRedaction, AbbreviatesBodiesAndStripsUserInfo) {
  EXPECT_EQ(abbreviate("short", kLogValueBytes), "short");
  EXPECT_EQ(abbreviate("abcdef", 4), "abcd… (2 bytes)");
  // The text has four bytes and the limit of 3 falls inside the two-byte é, so the cut moves back
  // to 2 and reports 2 bytes left out.
  EXPECT_EQ(abbreviate("abé", 3), "ab… (2 bytes)");  // never half a character
  EXPECT_EQ(stripURLUserInfo("https://u:p@central.example/api"), "https://central.example/api");
  // The @ stands in the path, after the host has ended, so it marks no user info and the URL must
  // come back unchanged, double slash included.
  EXPECT_EQ(stripURLUserInfo("http://127.0.0.1:3090//api/x@y"), "http://127.0.0.1:3090//api/x@y");
  EXPECT_EQ(stripURLUserInfo("not a url"), "not a url");
}

}  // namespace
}  // namespace livanto
