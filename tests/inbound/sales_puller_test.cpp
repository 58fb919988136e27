/*
 * Runs the sales puller against a fake central HTTP server, an ERP database and a local SQLite
 * store. One cycle pulls a batch, decodes each order, hands the readable ones to the adapter,
 * records results and watches accepted orders, then posts the acknowledgement and last the status
 * report. The tests follow these steps through both databases, the requests the fake received and
 * the log lines kept in memory. Replies must be set on the fake before the cycle that needs them.
 */
#include "inbound/sales_puller.h"

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/logger.h"
#include "inbound/norvix_erp_adapter.h"
#include "inbound/pending_invoices.h"
#include "support/central_fake.h"
#include "support/worker_config.h"
#include "support/log_wait.h"
#include "support/manual_ticker.h"
#include "support/inbound_erp.h"
#include "support/scratch_dir.h"

namespace livanto::inbound {
namespace {

using livanto::testing::CentralFake;
using livanto::testing::FakeReply;
using nlohmann::json;

constexpr const char* kPending = "/api/workers/7/pending-sales";
constexpr const char* kAck = "/api/workers/7/push-ack";
constexpr const char* kStatus = "/api/workers/7/sales-status";

// The result recorder seam, kept in memory; the puller is handed the real watch
// list over a SQLite file beside it.
class MemoryRecorder : public Recorder {
 public:
  Result<> RecordSalesResult(const std::string& integrationID, const Order& order,
                             const ErpOrderResult& result) override {
    recorded.push_back({integrationID, order.OrderID, result.Status, result.ErrorCode});
    return {};
  }
  struct Rec {
    std::string integration;
    std::int64_t orderID;
    std::string status, code;
  };
  std::vector<Rec> recorded;
};

// Two databases are in play: db() and one() come from the base fixture and reach the ERP, while
// store_ is the SQLite file with the watch list.
class SalesPullerTest : public testsupport::InboundErpTest {
 protected:
  void SetUp() override {
    InboundErpTest::SetUp();
    // A skip in the base SetUp leaves only that function, so it has to be checked here before more
    // is set up.
    if (IsSkipped()) return;
    auto s = InitDatabase(tmp_.file("merivo.db"), logger_);
    ASSERT_TRUE(s) << s.error().message;
    store_ = std::move(*s);
  }

  WorkerConfig config() { return livanto::testing::fakeWorkerConfig(fake_, logger_); }
  NorvixErpAdapter::Options noWaits() {
    NorvixErpAdapter::Options o;
    // The adapter waits between attempts through this hook; succeeding at once lets it use up its
    // retries without sleeping.
    o.wait = [](std::chrono::milliseconds) -> Result<> { return {}; };
    return o;
  }
  void offer(const json& orders, const std::string& batch = "b-1") {
    fake_.enqueue("GET", kPending,
                  FakeReply::json(200, {{"status", "ok"},
                                        {"data",
                                         {{"batch_id", batch},
                                          {"account_timezone", "America/Manaus"},
                                          {"count", orders.size()},
                                          {"orders", orders}}}}));
  }
  std::vector<std::string> logLines() {
    std::vector<std::string> out;
    for (const auto& e : logger_.Snapshot()) out.push_back(e.level + " " + e.msg);
    return out;
  }
  bool logged(const std::string& part) {
    for (const auto& l : logLines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  // An aggregate without GROUP BY yields one row even for an empty table, holding NULL. So the
  // step needs no check, and NULL is turned into an empty text.
  std::string watchList() {
    auto lease = store_->lease();
    SQLite::Statement st(lease.db(),
                         "SELECT group_concat(integration_id || ':' || orcamento_id || ':' || sync_id || ':' ||"
                         " account_id, ',') FROM pending_invoices");
    st.executeStep();
    return st.getColumn(0).isNull() ? "" : st.getColumn(0).getString();
  }

  // Declared before store_ and so destroyed after it, which keeps the directory in place until the
  // store has let go of its file.
  livanto::testing::ScratchDir tmp_;
  std::ostringstream out_, err_;
  Logger logger_{"", 500, Logger::Options{Logger::kRotateBytes, &out_, &err_}};
  CentralFake fake_;
  std::unique_ptr<Store> store_;
};

// Order 102 has no client external_id, so one cycle shows an accepted and a refused order side by
// side. Both are acknowledged, reported and recorded, but only 101 reaches the ERP tables and the
// watch list.
TEST_F(SalesPullerTest, WritesRecordsWatchesAcknowledgesAndReportsABatch) {
  json bad = testsupport::validOrderJSON(102, "sync-102");
  bad["client"].erase("external_id");
  offer(json::array({testsupport::validOrderJSON(101, "sync-101"), bad}));
  fake_.always("POST", kAck, FakeReply::json(200, {{"status", "ok"}}));
  fake_.always("POST", kStatus, FakeReply::json(200, {{"status", "ok"}}));

  NorvixErpAdapter adapter(db(), noWaits());
  PendingInvoiceStore watch(*store_);
  MemoryRecorder rec;
  Puller p(config(), adapter, "int-1");
  p.WithRecorder(&rec).WithWatchlist(&watch);
  auto ok = p.cycle();
  ASSERT_TRUE(ok) << ok.error().message;

  // The new order has the highest id. The ERP starts with one row of its own, which is why the
  // count after the second cycle is 2.
  const std::string erpID = one("SELECT MAX(id) FROM orcamento");
  EXPECT_EQ(one("SELECT COUNT(*) FROM orcamento WHERE codigo_geral = 'sync-101'"), "1");
  EXPECT_EQ(one("SELECT COUNT(*) FROM orcamento_item WHERE orcamento_id = " + erpID), "2");
  EXPECT_EQ(one("SELECT COUNT(*) FROM orcamento_pag WHERE orcamento_id = " + erpID), "2");
  EXPECT_EQ(one("SELECT GROUP_CONCAT(estoque_reservado ORDER BY id) FROM produto WHERE id IN (1, 2)"),
            "4.0000,2.5000");
  EXPECT_EQ(one("SELECT COUNT(*) FROM orcamento WHERE codigo_geral = 'sync-102'"), "0");

  auto pulls = fake_.requests("GET", kPending);
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(pulls[0].target, std::string(kPending) + "?limit=50");
  EXPECT_EQ(pulls[0].header("X-Worker-Key"), "key-secret");
  EXPECT_EQ(pulls[0].header("X-Worker-Version"), "1.0.75");
  EXPECT_FALSE(pulls[0].hasHeader("Content-Type"));

  auto acks = fake_.requests("POST", kAck);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].body, R"({"batch_id":"b-1","order_ids":[101,102]})");
  EXPECT_EQ(acks[0].header("Content-Type"), "application/json");
  auto reports = fake_.requests("POST", kStatus);
  ASSERT_EQ(reports.size(), 1u);
  // The last piece uses the delimiter x because its text holds a closing bracket followed by a
  // quote, which would end a plain raw string early.
  EXPECT_EQ(reports[0].body,
            R"({"results":[{"order_id":101,"status":"processando"},{"order_id":102,"status":"erro_erp",)"
            R"("error_code":"CLIENT_NOT_LINKED","error_message":"order PED-1: client sem external_id )"
            R"x((sincronize clientes)"}]})x");

  ASSERT_EQ(rec.recorded.size(), 2u);
  EXPECT_EQ(rec.recorded[0].integration, "int-1");
  EXPECT_EQ(rec.recorded[0].status, "processando");
  EXPECT_EQ(rec.recorded[1].code, "CLIENT_NOT_LINKED");
  // The entry holds integration, ERP id, sync id and account. The ERP id is the one from the
  // orcamento table, not the central id 101.
  EXPECT_EQ(watchList(), "int-1:" + erpID + ":sync-101:9");

  EXPECT_TRUE(logged("info [SALESPULLER] batch=b-1 orders=2"));
  EXPECT_TRUE(logged("status=processando erp_order=" + erpID + " code="));
  EXPECT_TRUE(logged("info [SALESPULLER] push-ack POST /api/workers/7/push-ack status=200"));
  // The logged size is that of the acknowledgement body compared above, which is 40 characters
  // long.
  EXPECT_TRUE(logged("bytes=40 batch=b-1 orders=2"));
  EXPECT_TRUE(logged("info [SALESPULLER] ciclo concluído — 2 pedidos processados em "));
  for (const auto& l : logLines()) EXPECT_EQ(l.find("key-secret"), std::string::npos) << l;

  // Offered again (the acknowledgement was lost): nothing new, the same id reported.
  offer(json::array({testsupport::validOrderJSON(101, "sync-101")}), "b-2");
  // Pulling sync-101 again must not write again: the order count stays 2, the reserved stock stays
  // at 4 and 2.5, and the central still gets processando for it.
  ASSERT_TRUE(p.cycle());
  EXPECT_EQ(one("SELECT COUNT(*) FROM orcamento"), "2");
  EXPECT_EQ(one("SELECT GROUP_CONCAT(estoque_reservado ORDER BY id) FROM produto WHERE id IN (1, 2)"),
            "4.0000,2.5000");
  EXPECT_EQ(fake_.requests("POST", kStatus).back().body, R"({"results":[{"order_id":101,"status":"processando"}]})");
  EXPECT_TRUE(logged("erp_order=" + erpID));
  EXPECT_EQ(watchList(), "int-1:" + erpID + ":sync-101:9");
}

// Each order is decoded on its own, so a bad date or a text in place of a number costs only that
// order. Its id is still read, since 201 and 202 are acknowledged, and the results keep the
// batch's order.
TEST_F(SalesPullerTest, AnUndecodableOrderIsRefusedAloneAndAcknowledged) {
  json badDate = testsupport::validOrderJSON(201, "sync-201");
  badDate["issued_at"] = "01/05/2024";
  json badType = testsupport::validOrderJSON(202, "sync-202");
  badType["items"][0]["quantity"] = "4";
  offer(json::array({badDate, badType, testsupport::validOrderJSON(203, "sync-203")}));
  fake_.always("POST", kAck, FakeReply::json(200, {}));
  fake_.always("POST", kStatus, FakeReply::json(200, {}));
  NorvixErpAdapter adapter(db(), noWaits());
  Puller p(config(), adapter, "int-1");
  ASSERT_TRUE(p.cycle());

  EXPECT_EQ(fake_.requests("POST", kAck)[0].json()["order_ids"], json::array({201, 202, 203}));
  json results = fake_.requests("POST", kStatus)[0].json()["results"];
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0], json({{"order_id", 201},
                              {"status", "erro_erp"},
                              {"error_code", "ADAPTER_ERROR"},
                              {"error_message", "FlexibleTime: formato não reconhecido: \"01/05/2024\""}}));
  EXPECT_EQ(results[1]["error_code"], "ADAPTER_ERROR");
  EXPECT_NE(results[1]["error_message"].get<std::string>().find("Order.items[0].quantity"), std::string::npos);
  EXPECT_EQ(results[2]["status"], "processando");
  EXPECT_EQ(one("SELECT GROUP_CONCAT(codigo_geral) FROM orcamento WHERE id > 1"), "sync-203");
}

// An unreachable ERP settles nothing about an order, so 301 is reported but left out of the
// acknowledgement. Order 302 is refused for its own content, which another attempt would not
// change, and is acknowledged.
TEST_F(SalesPullerTest, AnOrderThatFoundTheERPUnreachableIsReportedButNotAcknowledged) {
  erp::ConnectParams params;
  params.host = "127.0.0.1";
  // Nothing is expected to listen on port 1. Open succeeds all the same; the failure comes up when
  // the adapter pings before writing.
  params.port = 1;
  params.user = "x";
  auto down = erp::DB::Open(params);
  ASSERT_TRUE(down);
  NorvixErpAdapter adapter(*down, noWaits());

  json refused = testsupport::validOrderJSON(302, "sync-302");
  refused["items"] = json::array();  // refused before the ERP is needed
  offer(json::array({testsupport::validOrderJSON(301, "sync-301"), refused}));
  fake_.always("POST", kAck, FakeReply::json(200, {}));
  fake_.always("POST", kStatus, FakeReply::json(200, {}));
  Puller p(config(), adapter, "int-1");
  ASSERT_TRUE(p.cycle());
  EXPECT_EQ(fake_.requests("POST", kAck)[0].json()["order_ids"], json::array({302}));
  json results = fake_.requests("POST", kStatus)[0].json()["results"];
  EXPECT_EQ(results[0]["error_code"], "ADAPTER_ERROR");
  EXPECT_EQ(results[0]["error_message"].get<std::string>().rfind(
                "ping MySQL Norvix antes de InsertOrder: MySQL Norvix inacessível após 4 pings: ", 0),
            0u);
  EXPECT_EQ(results[1]["error_code"], "EMPTY_ORDER");
  EXPECT_TRUE(logged("error [SALESPULLER] adapter.InsertOrder order=301 sync=sync-301 dur="));

  // Only unreachable orders: nothing to acknowledge, the report still goes out.
  offer(json::array({testsupport::validOrderJSON(301, "sync-301")}));
  ASSERT_TRUE(p.cycle());
  // Still the one acknowledgement from the first cycle: an empty id list is not sent. The report
  // goes out in both cycles.
  EXPECT_EQ(fake_.count("POST", kAck), 1u);
  EXPECT_EQ(fake_.count("POST", kStatus), 2u);
}

// A failed pull ends the cycle at once, a failed acknowledgement is logged and passed over, and a
// failed report makes the cycle return an error after the orders were handled.
TEST_F(SalesPullerTest, CentralFailuresEndOrContinueTheCycleAsTheirStepDemands) {
  NorvixErpAdapter adapter(db(), noWaits());
  Puller p(config(), adapter, "int-1");

  // An empty batch makes no further call.
  offer(json::array());
  ASSERT_TRUE(p.cycle());
  EXPECT_EQ(fake_.requests().size(), 1u);
  EXPECT_FALSE(logged("ciclo concluído"));

  struct Case {
    FakeReply reply;
    std::string want;
  };
  // Each want is compared as a prefix of the error. Status 204 fails although it is in the 2xx
  // range. The doubled braces around order_id build an object where an array is due, and the
  // message names both types.
  const std::vector<Case> cases = {
      {FakeReply::text(204, ""), "pull: http 204: "},
      {FakeReply::text(500, std::string(300, 'x')), "pull: http 500: " + std::string(200, 'x')},
      {FakeReply::text(200, "<html>"), "pull: json: "},
      {FakeReply::json(200, {{"data", {{"orders", {{"order_id", 1}}}}}}),
       "pull: json: cannot unmarshal object into field pendingResponse.data.orders of type array"},
      {FakeReply::json(200, {{"data", {{"batch_id", 5}}}}),
       "pull: json: cannot unmarshal number into field pendingResponse.data.batch_id of type string"},
  };
  for (const auto& c : cases) {
    fake_.enqueue("GET", kPending, c.reply);
    auto r = p.cycle();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind(c.want, 0), 0u) << r.error().message;
  }
  EXPECT_EQ(fake_.count("POST", kAck), 0u);
  EXPECT_TRUE(logged("warn [SALESPULLER] pending-sales GET /api/workers/7/pending-sales?limit=50 status=500"));

  // push-ack refused: a warning, the report still goes; sales-status refused fails the cycle.
  json refused = testsupport::validOrderJSON(401, "sync-401");
  refused["items"] = json::array();
  offer(json::array({refused}));
  fake_.enqueue("POST", kAck, FakeReply::text(500, "ack down"));
  fake_.enqueue("POST", kStatus, FakeReply::text(500, "status down"));
  auto r = p.cycle();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "sales-status: http 500: status down");
  EXPECT_TRUE(logged("warn [SALESPULLER] push-ack err (seguindo): http 500: ack down"));
  EXPECT_TRUE(logged("resp=\"status down\" results=1"));
}

// The constructor accepts the bad URL. The error comes from cycle, with the same prefix as other
// pull failures, and the fake sees no request.
TEST_F(SalesPullerTest, AnUnusableBaseURLFailsEveryPullBeforeSending) {
  NorvixErpAdapter adapter(db(), noWaits());
  WorkerConfig c = config();
  c.APIBaseURL = "::not a url";
  Puller p(c, adapter, "int-1");
  auto r = p.cycle();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("pull: ", 0), 0u);
  EXPECT_EQ(fake_.requests().size(), 0u);
}

// A reply that cannot be read at all fails its cycle, and the loop's one line
// for that cycle shows the reply's length and its first 200 bytes, no more.
TEST_F(SalesPullerTest, AnUnreadableReplyIsLoggedOncePerCycleWithItsLengthAndStart) {
  NorvixErpAdapter adapter(db(), noWaits());
  // The opening tag and the 194 h make up the 200 bytes that may be shown. The 800 z and the 7
  // bytes of the closing tag bring the length to 1007.
  const std::string page = "<html>" + std::string(194, 'h') + std::string(800, 'z') + "</html>";
  fake_.always("GET", kPending, FakeReply::text(200, page, "text/html"));
  WorkerConfig c = config();
  auto ticker = std::make_shared<livanto::testing::ManualTicker>();
  c.CycleTicker = ticker;
  Puller p(c, adapter, "int-1");
  // Declared after p and the ticker, so if an assertion returns early, its destructor stops and
  // joins the loop while both still exist.
  std::jthread t([&](std::stop_token st) { (void)p.Run(st); });
  // Run does a cycle before its first wait, so that wait marks the end of cycle one. fire releases
  // cycle two and the second wait marks its end, which gives exactly two failure lines when the
  // stop comes.
  ASSERT_TRUE(ticker->waitForWaits(1));
  ticker->fire();
  ASSERT_TRUE(ticker->waitForWaits(2));
  t.request_stop();
  t.join();

  std::vector<std::string> failed;
  for (const auto& l : logLines())
    if (l.find("erro no") != std::string::npos) failed.push_back(l);
  ASSERT_EQ(failed.size(), 2u);
  for (const auto& l : failed) {
    EXPECT_TRUE(l.starts_with("error [SALESPULLER] erro no ")) << l;
    EXPECT_NE(l.find("pull: json: [json.exception.parse_error.101]"), std::string::npos) << l;
    EXPECT_TRUE(l.ends_with(" (reply of 1007 bytes: \"<html>" + std::string(194, 'h') + "\")")) << l;
  }
  EXPECT_EQ(fake_.count("POST", kAck), 0u);
  EXPECT_EQ(fake_.count("POST", kStatus), 0u);
}

// Durations follow Go's text form: larger units that are zero are left out, smaller ones stay, so
// 168 hours reads 168h0m0s, without days. Below one second the unit changes to ms.
TEST(PullerHelpers, DurationsAndPathsReadAsTheLogsShowThem) {
  using namespace std::chrono;
  EXPECT_EQ(durationText(seconds(30)), "30s");
  EXPECT_EQ(durationText(hours(168)), "168h0m0s");
  EXPECT_EQ(durationText(hours(720)), "720h0m0s");
  EXPECT_EQ(durationText(milliseconds(1500)), "1.5s");
  EXPECT_EQ(durationText(minutes(2) + seconds(5)), "2m5s");
  EXPECT_EQ(durationText(milliseconds(500)), "500ms");
  // Scheme, host and port are cut and the query stays. A text that is not a URL comes back
  // unchanged.
  EXPECT_EQ(requestPath("http://127.0.0.1:3090/api/workers/7/pending-sales?limit=50"),
            "/api/workers/7/pending-sales?limit=50");
  EXPECT_EQ(requestPath("https://central.example/x"), "/x");
  EXPECT_EQ(requestPath("not a url"), "not a url");
}

}  // namespace
}  // namespace livanto::inbound
