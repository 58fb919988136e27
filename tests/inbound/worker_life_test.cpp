// The life of every inbound worker kind, run as its dispatcher runs it: started on
// a thread of its own, its first cycle at once, the next at its ticker's tick,
// ended by a stop request with a cancellation, and each step told through the
// process logger (never straight to standard error).
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stop_token>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "base/logger.h"
#include "inbound/channel_pusher.h"
#include "inbound/customer_pusher.h"
#include "inbound/nf_confirmation_puller.h"
#include "inbound/norvix_erp_adapter.h"
#include "inbound/pending_invoices.h"
#include "inbound/sales_puller.h"
#include "support/central_fake.h"
#include "support/inbound_erp.h"
#include "support/log_wait.h"
#include "support/manual_ticker.h"
#include "support/temp_store.h"
#include "support/worker_config.h"

namespace livanto::inbound {
namespace {

using livanto::testing::CentralFake;
using livanto::testing::FakeReply;
using namespace std::chrono_literals;

using RunFn = std::function<Result<>(std::stop_token)>;

// What the cases below script: public, since they reach it from outside the fixture.
class WorkerLife : public testsupport::InboundErpTest {
 public:
  std::shared_ptr<erp::DB> erp() { return db(); }
  void erpSql(const std::string& script) { sql(script); }
  bool logged(const std::string& line) {
    for (const auto& e : logger_.Snapshot())
      if (e.level + " " + e.msg == line) return true;
    return false;
  }

  testsupport::TempStore ts_;
  PendingInvoiceStore watch_{ts_.store()};
  std::ostringstream out_, err_;
  Logger logger_{"", 500, Logger::Options{Logger::kRotateBytes, &out_, &err_}};
  CentralFake fake_;
};

struct Kind {
  const char* tag;
  std::optional<std::chrono::seconds> interval;  // set in the config; else the kind's own default
  // Scripts the fake and the ERP, builds the worker (its parts kept in `keep`)
  // and returns its run.
  std::function<RunFn(WorkerLife&, WorkerConfig, std::shared_ptr<void>& keep)> build;
  // Seen once the first cycle has ended its call to the central service.
  std::function<bool(WorkerLife&, LogQueue&)> firstCycle;
  const char* pending;  // the route each cycle polls (counted: two cycles); nullptr: none counted
  std::vector<std::string> lines;
};

// Keeps `parts` alive in `keep` for as long as the run is used.
template <typename... Parts>
void keepAll(std::shared_ptr<void>& keep, std::shared_ptr<Parts>... parts) {
  keep = std::make_shared<std::tuple<std::shared_ptr<Parts>...>>(parts...);
}

TEST_F(WorkerLife, EveryKindCyclesUntilStoppedAndLogsItsLife) {
  const auto failedFirst = [](WorkerLife&, LogQueue& lines) {
    return livanto::testing::waitForLog(lines, "erro no primeiro ciclo");
  };
  const Kind kinds[] = {
      {"SALESPULLER", 1h,
       [](WorkerLife& t, WorkerConfig c, std::shared_ptr<void>& keep) -> RunFn {
         t.fake_.always("GET", "/api/workers/7/pending-sales", FakeReply::text(503, "busy"));
         NorvixErpAdapter::Options noWaits;
         noWaits.wait = [](std::chrono::milliseconds) -> Result<> { return {}; };
         auto adapter = std::make_shared<NorvixErpAdapter>(t.erp(), noWaits);
         auto p = std::make_shared<Puller>(c, *adapter, "int-1");
         keepAll(keep, adapter, p);
         return [p](std::stop_token st) { return p->Run(st); };
       },
       failedFirst,
       "/api/workers/7/pending-sales",
       {"info [SALESPULLER] iniciado (worker=7, erp=norvixerp, interval=1h0m0s)",
        "error [SALESPULLER] erro no primeiro ciclo: pull: http 503: busy",
        "error [SALESPULLER] erro no ciclo: pull: http 503: busy", "info [SALESPULLER] encerrando"}},
      {"CUSTOMERPUSHER", std::nullopt,
       [](WorkerLife& t, WorkerConfig c, std::shared_ptr<void>& keep) -> RunFn {
         t.fake_.always("GET", "/api/workers/7/pending-customers", FakeReply::text(503, "busy"));
         auto adapter = std::make_shared<NorvixCustomerAdapter>(t.erp());
         auto p = std::make_shared<CustomerPusher>(c, *adapter, "int-1");
         EXPECT_EQ(p->config().Interval, std::chrono::seconds(60));
         keepAll(keep, adapter, p);
         return [p](std::stop_token st) { return p->Run(st); };
       },
       failedFirst,
       "/api/workers/7/pending-customers",
       {"info [CUSTOMERPUSHER] iniciado (worker=7, erp=norvix-erp, interval=1m0s)",
        "error [CUSTOMERPUSHER] erro no primeiro ciclo: pull: http 503: busy",
        "error [CUSTOMERPUSHER] erro no ciclo: pull: http 503: busy", "info [CUSTOMERPUSHER] encerrando"}},
      {"CHANNELPUSHER", std::nullopt,
       [](WorkerLife& t, WorkerConfig c, std::shared_ptr<void>& keep) -> RunFn {
         t.fake_.always("GET", "/api/workers/7/pending-channels", FakeReply::text(503, "busy"));
         auto adapter = std::make_shared<NorvixChannelAdapter>(t.erp());
         auto p = std::make_shared<ChannelPusher>(c, *adapter);
         keepAll(keep, adapter, p);
         return [p](std::stop_token st) { return p->Run(st); };
       },
       failedFirst,
       "/api/workers/7/pending-channels",
       {"info [CHANNELPUSHER] iniciado (worker=7, erp=norvix-erp, interval=30s)",
        "error [CHANNELPUSHER] erro no primeiro ciclo: pull: http 503: busy",
        "error [CHANNELPUSHER] erro no ciclo: pull: http 503: busy", "info [CHANNELPUSHER] encerrando"}},
      // An invoiced order on the watch list, so that the first cycle reports it.
      {"NF-PULLER", 1h,
       [](WorkerLife& t, WorkerConfig c, std::shared_ptr<void>& keep) -> RunFn {
         t.fake_.always("POST", "/api/workers/7/sales-status", FakeReply::json(200, {}));
         t.erpSql("INSERT INTO orcamento (id, codigo_geral, situacao, origem, data_emissao) VALUES"
               " (13, 'S13', 'Faturado', 'VendaExterna', CURDATE())");
         EXPECT_TRUE(t.watch_.Add(13, "S13", 9, "int-1"));
         auto p = std::make_shared<NFConfirmationPuller>(t.erp(), t.watch_, c, "int-1");
         keepAll(keep, p);
         return [p](std::stop_token st) { return p->Run(st); };
       },
       [](WorkerLife& t, LogQueue&) { return t.fake_.waitFor(1, "POST", "/api/workers/7/sales-status"); },
       nullptr,
       {"info [NF-PULLER] iniciado (worker=7, integration=int-1, interval=1h0m0s)", "info [NF-PULLER] encerrando"}},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.tag);
    fake_.clearRequests();
    WorkerConfig c = livanto::testing::fakeWorkerConfig(fake_, logger_);
    if (k.interval) c.Interval = *k.interval;  // as logged; the later cycles come from the ticker
    auto ticker = std::make_shared<livanto::testing::ManualTicker>();
    c.CycleTicker = ticker;
    std::shared_ptr<void> keep;
    RunFn run = k.build(*this, c, keep);
    std::optional<Result<>> ended;
    auto lines = logger_.Subscribe();
    std::jthread t([&](std::stop_token st) { ended = run(st); });
    EXPECT_TRUE(k.firstCycle(*this, *lines));
    EXPECT_TRUE(ticker->waitForWaits(1));
    ticker->fire();
    EXPECT_TRUE(ticker->waitForWaits(2));  // the second cycle has ended
    t.request_stop();
    t.join();
    ASSERT_TRUE(ended && !*ended);
    EXPECT_TRUE(ended->error().is(kErrCanceled));
    for (const auto& line : k.lines) EXPECT_TRUE(logged(line)) << line;
    if (k.pending) {
      EXPECT_EQ(fake_.count("GET", k.pending), 2u);
    }
    EXPECT_EQ(err_.str().find(std::string("[") + k.tag + "] iniciado"), std::string::npos);
  }
}

}  // namespace
}  // namespace livanto::inbound
