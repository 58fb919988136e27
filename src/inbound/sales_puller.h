#pragma once
// The order puller (salespuller): for one integration, every cycle asks the central
// service for the orders waiting for its worker, hands them one by one to the ERP
// adapter, records each outcome, puts each order that reached the ERP on the
// invoice watch list, acknowledges the orders it is done with and reports every
// outcome back.
//
// An order that failed only because the ERP could not be reached is reported but
// left unacknowledged, so the central service offers it again; the writer answers
// an already written order with its id, so a re-delivery never writes twice. The
// orders of a batch are decoded one by one: one undecodable order is reported and
// acknowledged as "erro_erp"/"ADAPTER_ERROR" and the others go on.
//
// Given the adapter, the optional recorder, the optional watch list and the logger
// (none owned). Keeps no state between cycles. cycle() and Run() are for one thread
// at a time: the dispatcher runs Run() on the puller's own thread until it requests
// a stop.
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "central/http_client.h"
#include "inbound/order_model.h"
#include "inbound/pending_invoices.h"
#include "inbound/worker_frame.h"

namespace livanto {
class Logger;
}

namespace livanto::inbound {

// One pending-sales answer: the batch id, the account's zone and the orders as
// sent, each decoded on its own later.
struct PendingBatch {
  std::string batchID;
  std::string accountTimezone;
  std::vector<nlohmann::json> orders;
};

// Reads the pending-sales envelope; fails when the body is not the expected JSON.
Result<PendingBatch> decodePendingResponse(std::string_view body);

// The frame style of the order puller, shared by the invoice confirmation under its
// own tag: every 30 s, batches of 50, every exchange logged, 200 bytes of a refused
// reply's body in its error, an exception of the first cycle named as a later one's.
WorkerStyle salesWorkerStyle(std::string tag);

// Zero fields of its settings take the defaults: Interval 30 s, BatchLimit 50, a
// client of the puller's own with a 30-second time-out per request.
class Puller {
 public:
  Puller(WorkerConfig cfg, ErpAdapter& adapter, std::string integrationID);
  Puller& WithRecorder(Recorder* recorder);
  // Orders the ERP took ("processando" with an ERP id) go on this watch list; a
  // failure to add one is logged as a warning and the cycle goes on.
  Puller& WithWatchlist(InvoiceTracker* watchlist);

  // Logs the start, runs cycles until `st` is stopped, logs "encerrando" and fails
  // with "context canceled" (kind kErrCanceled). Failed cycles are logged only.
  Result<> Run(std::stop_token st);

  // One cycle; fails with "pull: ..." or "sales-status: ...".
  Result<> cycle();

  const WorkerConfig& config() const { return frame_.config(); }

 private:
  Result<PendingBatch> pullPending();
  Result<> pushAck(const std::string& batchID, const std::vector<std::int64_t>& ids);
  Result<> reportStatus(const std::vector<statusResult>& results);

  WorkerFrame frame_;
  const PullerLog& log_;
  ErpAdapter& adapter_;
  std::string integrationID_;
  Recorder* recorder_ = nullptr;
  InvoiceTracker* watchlist_ = nullptr;
};

}  // namespace livanto::inbound
