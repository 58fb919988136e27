/*
 * Runs the cycle that moves sales from the central service into the ERP. Run hands cycle to the
 * worker frame; each cycle pulls a batch, decodes its orders one by one, inserts them through the
 * adapter, acknowledges them and reports their statuses. A failing order becomes an "erro_erp"
 * outcome and does not stop the rest of the batch. The optional recorder and watch list are fed
 * inside the loop, and their failures are only logged.
 */
#include "inbound/sales_puller.h"

#include "base/logger.h"
#include "base/json_text.h"
#include "inbound/json_fields.h"
#include "inbound/undecoded_items.h"

namespace livanto::inbound {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// Uses the steady clock, so a change of the system time cannot distort a duration.
long long msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// What can still be read of an order that does not decode, so its outcome can be
// reported, acknowledged and recorded under its id.
Order partialOrder(const json& raw) {
  // Each key is taken only if it has the right type, so this cannot fail on the key that broke
  // decodeOrder. A value that is no object gives an Order with id 0 and empty texts.
  Order o;
  if (!raw.is_object()) return o;
  if (auto it = raw.find("order_id"); it != raw.end() && it->is_number_integer()) o.OrderID = it->get<std::int64_t>();
  if (auto it = raw.find("order_number"); it != raw.end() && it->is_string()) o.OrderNumber = it->get<std::string>();
  if (auto it = raw.find("sync_id"); it != raw.end() && it->is_string()) o.SyncID = it->get<std::string>();
  if (auto it = raw.find("account_id"); it != raw.end() && it->is_number_integer())
    o.AccountID = it->get<std::int64_t>();
  return o;
}

// Used both for orders that do not decode and for technical failures of the adapter. ErpOrderID
// stays 0, so such an outcome never reaches the watch list.
ErpOrderResult adapterError(std::string msg) {
  ErpOrderResult r;
  r.Status = std::string(kStatusErroErp);
  r.ErrorCode = std::string(kAdapterError);
  r.ErrorMsg = std::move(msg);
  return r;
}

// Absent and null both read as ""; another type is an error, so a numeric batch_id fails the whole
// response instead of being converted.
Result<std::string> optText(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return fail(errorf("json: cannot unmarshal {} into field pendingResponse.data.{} of type string",
                                           it->type_name(), key));
  return it->get<std::string>();
}

}  // namespace

// Splits the reply into batch details and raw orders. The orders stay undecoded here, so that one
// bad order costs only itself and not the batch.
Result<PendingBatch> decodePendingResponse(std::string_view body) {
  auto reply = readPendingReply(body, "orders");
  if (!reply) return fail(reply.error());
  const json& env = reply->envelope;
  if (!env.is_object()) return fail(errorf("json: cannot unmarshal {} into pendingResponse", env.type_name()));
  PendingBatch b;
  auto data = env.find("data");
  // Absent or null data is a valid reply with nothing pending, and gives an empty batch.
  if (data == env.end() || data->is_null()) return b;
  if (!data->is_object())
    return fail(errorf("json: cannot unmarshal {} into field pendingResponse.data of type object", data->type_name()));
  auto id = optText(*data, "batch_id");
  if (!id) return fail(id.error());
  b.batchID = *id;
  auto tz = optText(*data, "account_timezone");
  if (!tz) return fail(tz.error());
  b.accountTimezone = *tz;
  // An array of orders was taken out of the envelope already.
  auto orders = data->find("orders");
  // Whatever is still under "orders" is therefore not an array: null counts as no orders, anything
  // else is a type error.
  if (orders != data->end() && !orders->is_null())
    return fail(errorf("json: cannot unmarshal {} into field pendingResponse.data.orders of type array",
                       orders->type_name()));
  b.orders = std::move(reply->items);
  return b;
}

WorkerStyle salesWorkerStyle(std::string tag) {
  return WorkerStyle{.tag = std::move(tag),
                     .interval = std::chrono::seconds(30),
                     .batchLimit = 50,
                     .logExchanges = true,
                     .errorBodyBytes = 200,
                     .exceptionsAsLaterCycles = true};
}

// log_ comes from frame_, so frame_ must be declared before it in the class, as members are
// initialised in declaration order. The adapter is held by reference and must outlive the Puller.
Puller::Puller(WorkerConfig cfg, ErpAdapter& adapter, std::string integrationID)
    : frame_(std::move(cfg), salesWorkerStyle("[SALESPULLER]")),
      log_(frame_.log()),
      adapter_(adapter),
      integrationID_(std::move(integrationID)) {}

// A null recorder turns local recording off. cycle reads the pointer without a lock, so set it
// before Run; the same holds for WithWatchlist.
Puller& Puller::WithRecorder(Recorder* recorder) {
  recorder_ = recorder;
  return *this;
}

Puller& Puller::WithWatchlist(InvoiceTracker* watchlist) {
  watchlist_ = watchlist;
  return *this;
}

// The lambda captures this, so the Puller must stay alive and in place while the frame runs.
Result<> Puller::Run(std::stop_token st) {
  return frame_.run(st, adapter_.Name(), [this] { return cycle(); });
}

Result<PendingBatch> Puller::pullPending() {
  auto body = frame_.fetch(fmt::format("pending-sales?limit={}", config().BatchLimit), "pending-sales");
  if (!body) return fail(body.error());
  auto batch = decodePendingResponse(*body);
  // The raw body goes along with the decoding error, so the frame can build its message from both.
  if (!batch) return fail(frame_.unreadable(*body, batch.error()));
  return batch;
}

Result<> Puller::pushAck(const std::string& batchID, const std::vector<std::int64_t>& ids) {
  nlohmann::ordered_json body;
  body["batch_id"] = batchID;
  body["order_ids"] = ids;
  return frame_.post("push-ack", "push-ack", toJsonText(body), fmt::format("batch={} orders={}", batchID, ids.size()));
}

Result<> Puller::reportStatus(const std::vector<statusResult>& results) {
  return frame_.post("sales-status", "sales-status", salesStatusBody(results), fmt::format("results={}", results.size()));
}

Result<> Puller::cycle() {
  const auto start = std::chrono::steady_clock::now();
  auto batch = pullPending();
  if (!batch) return fail(wrap("pull", batch.error()));
  // An empty batch ends the cycle here, without an acknowledgement or a status report.
  if (batch->orders.empty()) return {};
  log_.logf("info", "batch={} orders={}", batch->batchID, batch->orders.size());

  // Each order adds one entry to results, but only acknowledged ones add an id here. Of three
  // orders, one inserted, one undecodable and one that met an unreachable ERP, results gets 3
  // entries and ackIDs 2.
  std::vector<std::int64_t> ackIDs;
  std::vector<statusResult> results;
  UndecodedItems undecoded("pedidos", "order");
  for (const json& raw : batch->orders) {
    Order order;
    ErpOrderResult outcome;
    bool acknowledge = true;
    auto decoded = decodeOrder(raw);
    if (!decoded) {
      // An order that does not decode is still acknowledged, since offering the same content again
      // would fail the same way.
      order = partialOrder(raw);
      undecoded.add(std::to_string(order.OrderID), decoded.error());
      outcome = adapterError(decoded.error().message);
    } else {
      order = std::move(*decoded);
      // Must be set before InsertOrder, because decodeOrder leaves it empty and the adapter
      // receives the order as it is now.
      order.AccountTimezone = batch->accountTimezone;
      const auto t0 = std::chrono::steady_clock::now();
      auto r = adapter_.InsertOrder(order);
      if (!r) {
        log_.logf("error", "adapter.InsertOrder order={} sync={} dur={}ms err={}", order.OrderID, order.SyncID,
                  msSince(t0), r.error().message);
        outcome = adapterError(r.error().message);
        // The ERP was out of reach: the order itself may be fine, so it stays
        // with the central service for the next cycle.
        if (r.error().is(kErrErpUnreachable)) acknowledge = false;
      } else {
        log_.logf("info", "adapter.InsertOrder order={} sync={} dur={}ms status={} erp_order={} code={}",
                  order.OrderID, order.SyncID, msSince(t0), r->Status, r->ErpOrderID, r->ErrorCode);
        // Also covers an order the ERP refused for its content: that is a result with its own
        // status and code, not an error, and it is acknowledged.
        outcome = std::move(*r);
        if (!outcome.TextAdjusted.empty())
          log_.logf("warn", "texto ajustado ao ERP order={} sync={}: {}", order.OrderID, order.SyncID,
                    outcome.TextAdjusted);
      }
    }
    if (acknowledge) ackIDs.push_back(order.OrderID);

    statusResult entry;
    entry.OrderID = order.OrderID;
    entry.Status = outcome.Status;
    entry.NfNumero = outcome.NfNumero;
    entry.NfChave = outcome.NfChave;
    entry.ErrorCode = outcome.ErrorCode;
    entry.ErrorMessage = outcome.ErrorMsg;
    results.push_back(std::move(entry));

    if (recorder_) {
      if (auto ok = recorder_->RecordSalesResult(integrationID_, order, outcome); !ok)
        log_.logf("warn", "falha ao registrar log local order={}: {}", order.OrderID, ok.error().message);
    }
    // The id test matches PendingInvoiceStore::Add, which refuses ids below 1. It refuses an empty
    // sync id too, which here ends in a warning only.
    if (outcome.Status == kStatusProcessando && outcome.ErpOrderID > 0 && watchlist_) {
      if (auto ok = watchlist_->Add(outcome.ErpOrderID, order.SyncID, order.AccountID, integrationID_); !ok)
        log_.logf("warn", "falha ao adicionar à watchlist orcamento={}: {}", outcome.ErpOrderID, ok.error().message);
    }
  }

  undecoded.log(log_, batch->orders.size(), batch->batchID);

  // A failed acknowledgement is logged and the cycle goes on, so the statuses are still reported.
  if (!ackIDs.empty()) {
    if (auto ok = pushAck(batch->batchID, ackIDs); !ok)
      log_.logf("warn", "push-ack err (seguindo): {}", ok.error().message);
  }
  // Unlike the acknowledgement, a failure here is returned as the cycle's error, and the closing
  // log line is not written.
  if (auto ok = reportStatus(results); !ok) return fail(wrap("sales-status", ok.error()));
  log_.logf("info", "ciclo concluído — {} pedidos processados em {}ms", results.size(), msSince(start));
  return {};
}

}  // namespace livanto::inbound
