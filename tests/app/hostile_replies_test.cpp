// Hostile replies of the central service against every reply the agent reads:
// pending sales, customers and channels, the heartbeat and its update
// information, enrolment, the invoice watch's report and the reconciliation.
// Integration A's replies are the hostile ones; integration B only uploads.
// The parts are the ones the Server assembles (store, registries, uploader,
// heartbeat, the inbound workers over a real ERP database, the admin routes on
// a real listener), each driven by hand for one cycle per case.
//
// For every case: the process is still here, /api/v1/health answers, B's
// upload goes on, no log line carries a value longer than its cut, and
//  - in a batch reply, a bad item gets its error result and its acknowledgement
//    while the good items around it are written exactly once;
//  - a reply that cannot be read at all writes, acknowledges and reports
//    nothing and is logged once, with its length and its first bytes;
//  - a one-value reply past a limit is refused like one that is not JSON.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>

#include "admin/health.h"
#include "admin/http_server.h"
#include "admin/worker_routes.h"
#include "base/json_read.h"
#include "base/json_text.h"
#include "capture/cdc_engine.h"
#include "capture/integration_access.h"
#include "capture/reconcile.h"
#include "central/central_api.h"
#include "central/heartbeat_dispatcher.h"
#include "central/http_client.h"
#include "central/update_state.h"
#include "central/worker_credentials.h"
#include "erp/erp_opener.h"
#include "inbound/channel_pusher.h"
#include "inbound/customer_pusher.h"
#include "inbound/entity_sync_recorder.h"
#include "inbound/nf_confirmation_puller.h"
#include "inbound/norvix_erp_adapter.h"
#include "inbound/pending_invoices.h"
#include "inbound/sales_puller.h"
#include "platform/machine_identity.h"
#include "store/cipher.h"
#include "store/connection_registry.h"
#include "store/integration_registry.h"
#include "upload/sync_worker.h"
#include "support/central_fake.h"
#include "support/http_test_client.h"
#include "support/inbound_erp.h"
#include "support/manual_ticker.h"
#include "support/temp_store.h"
#include "support/worker_env.h"

namespace livanto {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::CentralFake;
using testing::FakeReply;

constexpr std::int64_t kWorkerA = 7, kWorkerB = 8;
const std::string kA = "/api/workers/7/";
const std::string kUploadsB = "/api/workers/8/sync-data";
// Where a hostile value goes in a reply built around it.
const std::string kSpot = "\"@@hostile@@\"";

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// One hostile thing. A value is put where an item (or a one-value reply) has a
// key of its `slot`; a body is the whole reply; a nesting goes both ways.
struct Hostile {
  enum Slot { AnyKey, Number, Text };
  std::string name;
  std::string text;
  Slot slot = AnyKey;
  bool body = false;         // the whole reply, not a value inside it
  bool validJson = false;    // a value of the wrong type: sound JSON, wrong shape
};

std::vector<Hostile> hostiles() {
  const std::string overCap =
      "{\"data\":{\"pad\":\"" + std::string(kMaxWorkerReplyBytes + 1 - std::string("{\"data\":{\"pad\":\"\"}}").size(), 'x') +
      "\"}}";
  return {
      {"nesting 64", nested(64)},
      {"nesting 10000", nested(10000)},
      {"nesting 200000", nested(200000)},
      {"1e999", "1e999", Hostile::Number},
      {"-1e999", "-1e999", Hostile::Number},
      {"string for number", "\"12,50\"", Hostile::Number, false, true},
      {"number for string", "5", Hostile::Text, false, true},
      {"1 MiB string", "\"" + std::string(1024 * 1024, 'm') + "\"", Hostile::Text, false, true},
      {"invalid UTF-8", "\"caf\xE9 \xC3\x28\"", Hostile::Text},
      {"NUL byte", std::string("\"a\0b\"", 5), Hostile::Text},
      {"cut short", "", Hostile::AnyKey, true},  // the good reply, cut in half
      {"empty 200", "", Hostile::AnyKey, true},
      {"HTML 200", "<html><body><h1>502 Bad Gateway</h1></body></html>", Hostile::AnyKey, true},
      {"one byte over the cap", overCap, Hostile::AnyKey, true},
  };
}

// A hostile thing and where it goes: a nesting is tried inside the reply and as
// the whole reply ("at the top").
struct Placed {
  Hostile h;
  bool top = false;
  std::string label() const { return h.name + (top ? " at the top" : ""); }
  bool whole() const { return h.body || top; }
  // Sound JSON all the same: a value of the wrong type or size, or 64 levels at
  // the top (within the limit; inside a reply the same 64 are past it).
  bool soundJson() const { return h.validJson || (top && h.name == "nesting 64"); }
};

std::vector<Placed> placements() {
  std::vector<Placed> out;
  for (const Hostile& h : hostiles()) {
    out.push_back({h, false});
    if (h.name.starts_with("nesting")) out.push_back({h, true});
  }
  return out;
}

// `reply` with its spot replaced by the hostile value, or the hostile body.
std::string place(const json& reply, const Placed& p) {
  const std::string text = toJsonText(reply);
  if (p.top) return nested(std::stoul(p.h.name.substr(std::string("nesting ").size())));
  if (p.h.name == "cut short") return text.substr(0, text.size() / 2);
  if (p.h.body) return p.h.text;
  std::string out = text;
  out.replace(out.find(kSpot), kSpot.size(), p.h.text);
  return out;
}

class HostileReplies : public testsupport::InboundErpTest {
 protected:
  void SetUp() override {
    InboundErpTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Logger& log = ts_.logger();
    Store& store = ts_.store();
    connections_ = std::make_unique<ConnectionManager>(store, log, cipher_);
    integrations_ = std::make_unique<IntegrationManager>(store, log);
    credentials_ = std::make_unique<WorkerCredentials>(store, cipher_, log);
    ASSERT_TRUE(credentials_->SetupTable());
    Connection c = testsupport::storedConnection(mdb(), mdb().name());
    ASSERT_TRUE(connections_->Create(c));
    for (auto [id, worker] : {std::pair{&a_, kWorkerA}, std::pair{&b_, kWorkerB}}) {
      Integration i;
      i.Name = "site-" + std::to_string(worker);
      i.ConnectionID = c.ID;
      i.Database = mdb().name();
      i.ServerURL = central_.baseURL() + "/" + i.Name;  // unique with the connection and database
      ASSERT_TRUE(integrations_->Create(i));
      ASSERT_TRUE(integrations_->UpdateStatus(i.ID, "active"));
      *id = i.ID;
      ASSERT_TRUE(credentials_->Store(Credentials{.IntegrationID = i.ID, .WorkerID = worker, .APIKey = "key",
                                                  .PairingCode = {}, .Status = "online", .WorkerName = {},
                                                  .AccountID = 9, .CentralAPIURL = central_.baseURL()}));
    }
    central_.always("POST", kUploadsB, FakeReply::json(200, {{"success", true}}));
    central_.always("POST", "/api/workers/8/heartbeat", FakeReply::json(200, {{"data", {{"worker", {{"status", "online"}}}}}}));
    for (const char* op : {"push-ack", "sales-status", "customer-status", "channels-result"})
      central_.always("POST", kA + op, FakeReply::json(200, {{"status", "ok"}}));

    // B's records leave through the real uploader.
    engine_ = std::make_unique<CDCEngine>(store, log);
    ASSERT_TRUE(engine_->SetupCDCTables());
    uploader_ = std::make_unique<SyncWorker>(
        log, engine_->queue(), http_,
        [this](std::string_view id) { return credentials_->LoadByIntegration(std::string(id)); },
        [this](std::string_view id) { return integrations_->UpdateLastSync(id); });
    uploader_->SetSleeper([](std::chrono::nanoseconds) {});

    machine_ = testing::fixedMachine();
    heartbeat_ = std::make_unique<HeartbeatDispatcher>(HeartbeatDeps{.store = store,
                                                                      .logger = log,
                                                                      .credentials = *credentials_,
                                                                      .machine = *machine_,
                                                                      .updates = updates_,
                                                                      .http = http_,
                                                                      .maybeAutoUpdate = {},
                                                                      .ticker = beats_});
    reconciler_ = std::make_unique<Reconciler>(ReconcilerDeps{
        .log = log,
        .http = http_,
        .integrations = registryAccess(*integrations_, *connections_),
        .loadCredentials = [this](std::string_view id) { return credentials_->LoadByIntegration(id); },
    });

    admin::registerHealthRoutes(router_, admin::HealthDeps{
                                             .mode = "server",
                                             .dbPath = ts_.path(),
                                             .sources = {std::make_shared<admin::IntegrationCounts>(*integrations_)}});
    registerWorkerRoutes(router_, WorkerRouteDeps{
                                      log, *credentials_, *machine_, http_,
                                      [this](const std::string& id) -> Result<WorkerIntegration> {
                                        return WorkerIntegration{id, "Caixa", mdb().name(), central_.baseURL(), ""};
                                      },
                                      [](const std::string&) -> Result<WorkerConnection> { return fail("none"); },
                                  });
    http_server_ = std::make_unique<http::HttpServer>(log, [this](http::Request& r) { return router_.dispatch(r); });
    ASSERT_TRUE(http_server_->Listen("127.0.0.1:0"));
    serving_ = std::thread([this] { (void)http_server_->Serve(); });

    // A's inbound workers over the ERP database, as its dispatchers build them.
    inbound::WorkerConfig cfg;
    cfg.APIBaseURL = central_.baseURL();
    cfg.WorkerID = kWorkerA;
    cfg.WorkerKey = "key";
    cfg.Log = &log;
    inbound::NorvixErpAdapter::Options noWaits;
    noWaits.wait = [](std::chrono::milliseconds) -> Result<> { return {}; };
    orders_ = std::make_unique<inbound::NorvixErpAdapter>(db(), noWaits);
    customers_ = std::make_unique<inbound::NorvixCustomerAdapter>(db());
    channels_ = std::make_unique<inbound::NorvixChannelAdapter>(db());
    recorder_ = std::make_unique<inbound::EntitySyncRecorder>(store);
    watch_ = std::make_unique<inbound::PendingInvoiceStore>(store);
    puller_ = std::make_unique<inbound::Puller>(cfg, *orders_, a_);
    puller_->WithRecorder(recorder_.get()).WithWatchlist(watch_.get());
    customerPusher_ = std::make_unique<inbound::CustomerPusher>(cfg, *customers_, a_);
    customerPusher_->WithRecorder(recorder_.get());
    channelPusher_ = std::make_unique<inbound::ChannelPusher>(cfg, *channels_);
    invoices_ = std::make_unique<inbound::NFConfirmationPuller>(db(), *watch_, cfg, a_);
    // An invoiced order of A's that the invoice watch reports at every cycle.
    sql("INSERT INTO orcamento (id, codigo_geral, situacao, origem, data_emissao) VALUES"
        " (900, 'S900', 'Faturado', 'VendaExterna', CURDATE())");
  }

  void TearDown() override {
    if (heartbeat_) {
      heartbeat_->Stop();
      heartbeat_->waitIdle();
    }
    if (http_server_) {
      (void)http_server_->Shutdown(2s);
      if (serving_.joinable()) serving_.join();
    }
  }

  // What every case must leave standing: the admin API answers, and a record of
  // B queued now reaches the central service at the next upload.
  void theRestGoesOn(const std::string& label) {
    testing::HttpTestClient c(http_server_->port());
    EXPECT_EQ(c.get("/api/v1/health").status, 200) << label;
    const std::string ext = "b-" + std::to_string(++uploads_);
    {
      auto lease = ts_.store().lease();
      lease.db().exec("INSERT INTO sync_queue (integration_id, entity_type, external_id, change_type, data, checksum,"
                      " status) VALUES ('" + b_ + "', 'products', '" + ext + "', 'UPDATE', '{\"codigo\":\"" + ext +
                      "\"}', 'c-" + ext + "', 'pending')");
    }
    ASSERT_TRUE(uploader_->tick()) << label;
    bool arrived = false;
    for (const auto& r : central_.requests("POST", kUploadsB)) arrived = arrived || r.body.find(ext) != std::string::npos;
    EXPECT_TRUE(arrived) << label << ": B's upload did not go on";
    for (const auto& e : ts_.logger().Snapshot())
      EXPECT_LT(e.msg.size(), 4096u) << label << ": " << e.msg.substr(0, 200);
  }

  // Log entries from `from` on that contain `part`.
  int linesWith(std::size_t from, const std::string& part) {
    int n = 0;
    auto all = ts_.logger().Snapshot();
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].seq > from && all[i].msg.find(part) != std::string::npos) ++n;
    return n;
  }
  std::size_t lastSeq() {
    auto all = ts_.logger().Snapshot();
    return all.empty() ? 0 : all.back().seq;
  }
  int count(const std::string& sql) { return std::stoi(one(sql)); }

  // One batch of three items, the middle one bad, through one cycle; or, for a
  // body case, the hostile body.
  struct Batch {
    std::string name;          // the reply, for the messages
    std::string pending;       // its path under A
    std::string report;        // the path of its report
    const char* itemsKey;
    std::function<json(int)> good;  // item `i` of the case
    // The bad item's key for the hostile value, or nullptr when its items have
    // no key of that kind.
    std::function<const char*(const Hostile&)> key;
    std::function<Result<>()> cycle;
    // How many ERP rows item `i` of the case left.
    std::function<int(int)> written;
    // Whether item `i`'s entry of the report is an error.
    std::function<bool(const json&)> failedEntry;
    // A small item `i` whose value of the hostile spot is a number out of range.
    std::function<json(int)> flawed;
    // The id of a report entry, as text.
    std::function<std::string(const json&)> entryID;
  };

  // Replies whose items are mostly flawed: however many, each flawed item gets
  // its error result (and, for orders, its acknowledgement), the three good
  // ones (first, middle, last) are written exactly once, and the reply's
  // flaws are told in one summary line.
  void runManyFlawed(const Batch& b) {
    int round = 0;
    for (int bad : {0, 1, 255, 256, 257, 1000, 10000}) {
      const std::string label = b.name + " / " + std::to_string(bad) + " flawed";
      SCOPED_TRACE(label);
      const int base = 100000 * ++round;
      json items = json::array();
      std::set<std::string> goodIDs, badIDs;
      for (int k = 0; k < bad + 3; ++k) {
        const bool good = k == 0 || k == (bad + 3) / 2 || k == bad + 2;
        json item = good ? b.good(base + k) : b.flawed(base + k);
        (good ? goodIDs : badIDs).insert(b.entryID(item));
        items.push_back(std::move(item));
      }
      json reply = {{"status", "ok"}, {"data", {{"batch_id", "b-" + std::to_string(base)}, {b.itemsKey, items}}}};
      std::string text = toJsonText(reply);
      for (std::size_t at; (at = text.find(kSpot)) != std::string::npos;) text.replace(at, kSpot.size(), "1e999");
      central_.enqueue("GET", kA + b.pending, FakeReply::text(200, text, "application/json"));
      const std::size_t reports = central_.count("POST", kA + b.report);
      const std::size_t from = lastSeq();

      auto r = b.cycle();
      ASSERT_TRUE(r) << r.error().message.substr(0, 300);
      auto sent = central_.requests("POST", kA + b.report);
      ASSERT_EQ(sent.size(), reports + 1);
      const json entries = json::parse(sent.back().body)["results"];
      ASSERT_EQ(entries.size(), static_cast<std::size_t>(bad + 3));
      std::set<std::string> failed, passed;
      for (const json& e : entries) (b.failedEntry(e) ? failed : passed).insert(b.entryID(e));
      EXPECT_EQ(failed, badIDs);
      EXPECT_EQ(passed, goodIDs);
      for (int k : {0, (bad + 3) / 2, bad + 2}) EXPECT_EQ(b.written(base + k), 1) << k;
      EXPECT_EQ(linesWith(from, "decode: "), bad > 0 ? 1 : 0);
      if (bad > 0) {
        EXPECT_EQ(b.written(base + 1), 0);
        EXPECT_EQ(linesWith(from, fmt::format("decode: {} de {} ", bad, bad + 3)), 1);
        EXPECT_EQ(linesWith(from, "number overflow parsing '1e999'"), 1);
      }
      theRestGoesOn(label);
      if (HasFatalFailure()) return;
    }
  }

  Batch salesBatch();
  Batch customersBatch();
  Batch channelsBatch();

  void runBatch(const Batch& b) {
    int round = 0;
    for (const Placed& p : placements()) {
      const char* key = b.key(p.h);
      if (!key) continue;
      const std::string label = b.name + " / " + p.label();
      SCOPED_TRACE(label);
      const int base = 1000 * ++round;
      json bad = b.good(base + 2);
      bad[key] = "@@hostile@@";
      const json items = json::array({b.good(base + 1), bad, b.good(base + 3)});
      json reply = {{"status", "ok"}, {"data", {{"batch_id", "b-" + std::to_string(base)}, {b.itemsKey, items}}}};
      central_.enqueue("GET", kA + b.pending, FakeReply::text(200, place(reply, p), "application/json"));
      const std::size_t reports = central_.count("POST", kA + b.report);
      const std::size_t acks = central_.count("POST", kA + "push-ack");

      auto r = b.cycle();
      if (p.whole()) {
        // Nothing of it can be read: nothing written, acknowledged or reported,
        // and the cycle's error shows what came.
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message.starts_with("pull: ")) << r.error().message.substr(0, 300);
        EXPECT_NE(r.error().message.find(" bytes: "), std::string::npos) << r.error().message.substr(0, 300);
        EXPECT_LT(r.error().message.size(), 1024u);
        EXPECT_EQ(central_.count("POST", kA + b.report), reports);
        EXPECT_EQ(central_.count("POST", kA + "push-ack"), acks);
        for (int i = 1; i <= 3; ++i) EXPECT_EQ(b.written(base + i), 0) << i;
      } else {
        ASSERT_TRUE(r) << r.error().message.substr(0, 300);
        auto sent = central_.requests("POST", kA + b.report);
        ASSERT_EQ(sent.size(), reports + 1);
        const json entries = json::parse(sent.back().body)["results"];
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_FALSE(b.failedEntry(entries[0])) << entries[0].dump().substr(0, 300);
        EXPECT_TRUE(b.failedEntry(entries[1])) << entries[1].dump().substr(0, 300);
        EXPECT_FALSE(b.failedEntry(entries[2])) << entries[2].dump().substr(0, 300);
        EXPECT_FALSE(entries[1].value("error_message", "").empty());
        EXPECT_EQ(b.written(base + 1), 1);
        EXPECT_EQ(b.written(base + 2), 0);
        EXPECT_EQ(b.written(base + 3), 1);
      }
      theRestGoesOn(label);
      if (HasFatalFailure()) return;
    }
  }

  testsupport::TempStore ts_;
  Cipher cipher_ = Cipher::New(std::string(32, 'k')).value();
  CentralFake central_;
  HttpClient http_;
  UpdateState updates_;
  std::string a_, b_;
  int uploads_ = 0;
  std::unique_ptr<ConnectionManager> connections_;
  std::unique_ptr<IntegrationManager> integrations_;
  std::unique_ptr<WorkerCredentials> credentials_;
  std::unique_ptr<CDCEngine> engine_;
  std::unique_ptr<SyncWorker> uploader_;
  std::unique_ptr<platform::MachineIdentity> machine_;
  std::shared_ptr<testing::ManualTicker> beats_ = std::make_shared<testing::ManualTicker>();
  std::unique_ptr<HeartbeatDispatcher> heartbeat_;
  std::unique_ptr<Reconciler> reconciler_;
  http::Router router_;
  std::unique_ptr<http::HttpServer> http_server_;
  std::thread serving_;
  std::unique_ptr<inbound::NorvixErpAdapter> orders_;
  std::unique_ptr<inbound::NorvixCustomerAdapter> customers_;
  std::unique_ptr<inbound::NorvixChannelAdapter> channels_;
  std::unique_ptr<inbound::EntitySyncRecorder> recorder_;
  std::unique_ptr<inbound::PendingInvoiceStore> watch_;
  std::unique_ptr<inbound::Puller> puller_;
  std::unique_ptr<inbound::CustomerPusher> customerPusher_;
  std::unique_ptr<inbound::ChannelPusher> channelPusher_;
  std::unique_ptr<inbound::NFConfirmationPuller> invoices_;
};

HostileReplies::Batch HostileReplies::salesBatch() {
  return Batch{
      .name = "pending-sales",
      .pending = "pending-sales",
      .report = "sales-status",
      .itemsKey = "orders",
      .good = [](int i) { return testsupport::validOrderJSON(i, "sync-" + std::to_string(i)); },
      .key = [](const Hostile& h) { return h.slot == Hostile::Number ? "total_amount" : h.slot == Hostile::Text ? "sync_id" : "extra"; },
      .cycle = [this] { return puller_->cycle(); },
      .written =
          [this](int i) {
            return count("SELECT COUNT(*) FROM orcamento WHERE codigo_geral = 'sync-" + std::to_string(i) + "'");
          },
      .failedEntry = [](const json& e) { return e["status"] == "erro_erp"; },
      .flawed = [](int i) { return json{{"order_id", i}, {"total_amount", "@@hostile@@"}}; },
      .entryID = [](const json& e) { return e["order_id"].dump(); },
  };
}

TEST_F(HostileReplies, PendingSales) {
  runBatch(salesBatch());
  // Every order of every readable batch was acknowledged, the bad one included.
  std::set<std::int64_t> acked;
  for (const auto& r : central_.requests("POST", kA + "push-ack")) {
    const json ack = json::parse(r.body);
    for (const auto& id : ack["order_ids"]) acked.insert(id.get<std::int64_t>());
  }
  int decodeErrors = 0;
  for (const auto& r : central_.requests("POST", kA + "sales-status")) {
    const json report = json::parse(r.body);
    for (const auto& e : report["results"]) {
      EXPECT_TRUE(acked.count(e["order_id"].get<std::int64_t>())) << e["order_id"];
      if (e.value("error_message", "").starts_with("json: ")) {
        EXPECT_EQ(e["error_code"], "ADAPTER_ERROR");
        ++decodeErrors;
      }
    }
  }
  // Every bad order failed its decoding but the one with a sync id of a
  // mebibyte, which decodes and is refused by the ERP.
  EXPECT_EQ(decodeErrors, 9);
}

HostileReplies::Batch HostileReplies::customersBatch() {
  return Batch{
      .name = "pending-customers",
      .pending = "pending-customers",
      .report = "customer-status",
      .itemsKey = "customers",
      .good =
          [](int i) {
            return json{{"id", i},
                        {"external_id", "uuid-" + std::to_string(i)},
                        {"name", "Cliente " + std::to_string(i)},
                        {"document", "DOC-" + std::to_string(i) + "-X"},
                        {"created_at", "2024-05-01T15:30:00-04:00"}};
          },
      .key = [](const Hostile& h) { return h.slot == Hostile::Number ? "creator_pessoa_id" : h.slot == Hostile::Text ? "name" : "extra"; },
      .cycle = [this] { return customerPusher_->cycle(); },
      .written =
          [this](int i) {
            return count("SELECT COUNT(*) FROM pessoa WHERE codigo_geral = 'uuid-" + std::to_string(i) + "'");
          },
      .failedEntry = [](const json& e) { return e["status"] == "error"; },
      .flawed = [](int i) { return json{{"id", i}, {"creator_pessoa_id", "@@hostile@@"}}; },
      .entryID = [](const json& e) { return e.contains("client_id") ? e["client_id"].dump() : e["id"].dump(); },
  };
}

TEST_F(HostileReplies, PendingCustomers) { runBatch(customersBatch()); }

HostileReplies::Batch HostileReplies::channelsBatch() {
  return Batch{
      .name = "pending-channels",
      .pending = "pending-channels",
      .report = "channels-result",
      .itemsKey = "channels",
      .good = [](int i) { return json{{"external_id", "ch-" + std::to_string(i)}, {"name", "Canal " + std::to_string(i)}}; },
      // A channel has texts only: a number out of range stands in an unknown key,
      // where a string in place of a number is no fault at all.
      .key = [](const Hostile& h) -> const char* {
        if (h.slot == Hostile::Number && h.validJson) return nullptr;
        return h.slot == Hostile::Text ? "name" : "extra";
      },
      .cycle = [this] { return channelPusher_->cycle(); },
      .written =
          [this](int i) { return count("SELECT COUNT(*) FROM pessoa WHERE codigo_geral = 'ch-" + std::to_string(i) + "'"); },
      .failedEntry = [](const json& e) { return e["status"] == "error"; },
      .flawed = [](int i) { return json{{"external_id", "ch-" + std::to_string(i)}, {"extra", "@@hostile@@"}}; },
      .entryID = [](const json& e) { return e["external_id"].get<std::string>(); },
  };
}

TEST_F(HostileReplies, PendingChannels) { runBatch(channelsBatch()); }

TEST_F(HostileReplies, ManyFlawedOrders) {
  runManyFlawed(salesBatch());
  // Every flawed order was acknowledged with the good ones.
  std::set<std::int64_t> acked;
  for (const auto& r : central_.requests("POST", kA + "push-ack")) {
    const json body = json::parse(r.body);
    for (const auto& id : body["order_ids"]) acked.insert(id.get<std::int64_t>());
  }
  for (const auto& r : central_.requests("POST", kA + "sales-status")) {
    const json body = json::parse(r.body);
    for (const auto& e : body["results"]) EXPECT_TRUE(acked.count(e["order_id"].get<std::int64_t>()));
  }
}

TEST_F(HostileReplies, ManyFlawedCustomers) { runManyFlawed(customersBatch()); }

TEST_F(HostileReplies, ManyFlawedChannels) { runManyFlawed(channelsBatch()); }

// The heartbeat reply, its worker part and its update information: whatever
// comes, the worker's status is still written, an unreadable reply is logged
// with what came, and no hostile update turns on the block.
TEST_F(HostileReplies, HeartbeatAndUpdateInformation) {
  for (const char* part : {"worker", "update"}) {
    for (const Placed& p : placements()) {
      const std::string label = std::string("heartbeat ") + part + " / " + p.label();
      SCOPED_TRACE(label);
      json reply = {{"data",
                     {{"worker", {{"status", "online"}}},
                      {"update", {{"latest", "1.0.75"}, {"required", false}, {"size_bytes", 10}}}}}};
      const bool update = part == std::string("update");
      const char* key = p.h.slot == Hostile::Number ? (update ? "size_bytes" : "load")
                        : p.h.slot == Hostile::Text ? (update ? "latest" : "status")
                                                    : "extra";
      reply["data"][part][key] = "@@hostile@@";
      central_.enqueue("POST", kA + "heartbeat", FakeReply::text(200, place(reply, p), "application/json"));
      ASSERT_TRUE(credentials_->UpdateStatus(a_, "before"));
      const std::size_t from = lastSeq();
      const std::size_t beats = central_.count("POST", kA + "heartbeat");
      heartbeat_->tick();
      heartbeat_->waitIdle();
      ASSERT_EQ(central_.count("POST", kA + "heartbeat"), beats + 1);
      // The answer came: the worker's status is written whatever it said.
      auto stored = credentials_->LoadByIntegration(a_);
      ASSERT_TRUE(stored && *stored);
      EXPECT_NE((*stored)->Status, "before");
      EXPECT_FALSE(updates_.Blocked());
      EXPECT_EQ(linesWith(from, "resposta ilegível"), p.soundJson() ? 0 : 1);
      theRestGoesOn(label);
      if (HasFatalFailure()) return;
    }
  }
}

// Enrolment: a reply past a limit or not JSON is an invalid answer (502) and
// nothing is stored; one of the wrong shape is refused the same way.
TEST_F(HostileReplies, Enrolment) {
  const std::string id = "int-enrol";
  for (const Placed& p : placements()) {
    SCOPED_TRACE("enrolment / " + p.label());
    json reply = {{"status", "success"},
                  {"data",
                   {{"worker", {{"id", 1}, {"status", "pending"}, {"account_id", 9}}},
                    {"credentials", {{"worker_id", 31}, {"api_key", "wk-new"}}},
                    {"pairing", {{"code", "P-1"}}}}}};
    const char* key = p.h.slot == Hostile::Number ? "worker_id" : p.h.slot == Hostile::Text ? "api_key" : "extra";
    reply["data"]["credentials"][key] = "@@hostile@@";
    central_.enqueue("POST", "/api/workers/register", FakeReply::text(200, place(reply, p), "application/json"));
    const std::size_t from = lastSeq();
    http::Request req;
    req.method = "POST";
    req.path = "/api/v1/integrations/" + id + "/register-worker";
    req.headers["Content-Type"] = "application/json";
    req.body = R"({"install_token":"tok"})";
    const http::Response r = router_.dispatch(req);
    auto stored = credentials_->LoadByIntegration(id);
    ASSERT_TRUE(stored);
    if (p.h.name == "1 MiB string") {
      // Every key of the right type: enrolled, with the key as it came.
      EXPECT_EQ(r.status, 201) << r.body.substr(0, 300);
      ASSERT_TRUE(credentials_->DeleteByIntegration(id));
    } else {
      EXPECT_EQ(r.status, 502) << r.body.substr(0, 300);
      EXPECT_FALSE(*stored);
      EXPECT_EQ(linesWith(from, "[RegisterWorker] Invalid response: "), 1);
    }
    theRestGoesOn("enrolment / " + p.label());
    if (HasFatalFailure()) return;
  }
}

// The invoice watch reads only its report's status: any body of a 200 is an
// accepted report, and the watched order leaves the list.
TEST_F(HostileReplies, InvoiceWatchReport) {
  for (const Placed& p : placements()) {
    SCOPED_TRACE("invoice watch / " + p.label());
    ASSERT_TRUE(watch_->Add(900, "S900", 9, a_));
    json reply = {{"status", "ok"}, {"data", {{"accepted", "@@hostile@@"}}}};
    central_.enqueue("POST", kA + "sales-status", FakeReply::text(200, place(reply, p), "application/json"));
    const std::size_t reports = central_.count("POST", kA + "sales-status");
    auto r = invoices_->cycle();
    EXPECT_TRUE(r) << r.error().message.substr(0, 300);
    EXPECT_EQ(central_.count("POST", kA + "sales-status"), reports + 1);
    auto left = watch_->ListIDs(a_, 50);
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->empty());
    theRestGoesOn("invoice watch / " + p.label());
    if (HasFatalFailure()) return;
  }
}

// The reconciliation relays the central answer to the dashboard as it came,
// whatever it holds: only a body over the cap, which the agent never got whole,
// is a failed call (502), logged with what came.
TEST_F(HostileReplies, ReconciliationRelay) {
  for (const Placed& p : placements()) {
    SCOPED_TRACE("reconciliation / " + p.label());
    json reply = {{"status", "ok"}, {"data", {{"pending_batch", 1}, {"count", "@@hostile@@"}}}};
    const std::string body = place(reply, p);
    central_.enqueue("POST", kA + "reconciliation-snapshot", FakeReply::text(200, body, "application/json"));
    const std::size_t from = lastSeq();
    auto r = reconciler_->runReconcileSnapshot(a_, "", std::nullopt);
    if (p.h.name == "one byte over the cap") {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().status, 502);
      EXPECT_LT(r.error().message.size(), 1024u);
      EXPECT_EQ(linesWith(from, "resposta da API central maior que o limite"), 1);
    } else {
      ASSERT_TRUE(r) << r.error().message.substr(0, 300);
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, body);
      EXPECT_EQ(r->json, p.soundJson());
    }
    theRestGoesOn("reconciliation / " + p.label());
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace livanto
