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
// Given the adapter, the optional recorder and the logger (none owned). Keeps no
// state between cycles. cycle() and Run() are for one thread at a time: the
// dispatcher runs Run() on the puller's own thread until it requests a stop.
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ticker.h"
#include "central/http_client.h"
#include "inbound/order_model.h"
#include "inbound/worker_request.h"

namespace livanto {
class Logger;
}

namespace livanto::inbound {

// Error kind of Run's normal end after a stop request.
inline constexpr std::string_view kErrCanceled = "context_canceled";

// The settings of one puller; the invoice confirmation takes the same record.
// Zero fields take the defaults: Interval 30 s, BatchLimit 50, a client of the
// puller's own with a 30-second time-out per request.
struct Config {
  std::string APIBaseURL;
  std::int64_t WorkerID = 0;
  std::string WorkerKey;
  std::chrono::milliseconds Interval{0};
  int BatchLimit = 0;
  const HttpClient* HTTPClient = nullptr;
  std::chrono::milliseconds RequestTimeout{0};
  Logger* Log = nullptr;
  std::shared_ptr<Ticker> CycleTicker = nullptr;  // the cycles after the first; default: every Interval
};

// Fills the zero fields with their defaults (the client is left to the puller).
Config withDefaults(Config cfg);

// One pending-sales answer: the batch id, the account's zone and the orders as
// sent, each decoded on its own later.
struct PendingBatch {
  std::string batchID;
  std::string accountTimezone;
  std::vector<nlohmann::json> orders;
};

// Reads the pending-sales envelope; fails when the body is not the expected JSON.
Result<PendingBatch> decodePendingResponse(std::string_view body);

class Puller {
 public:
  Puller(Config cfg, ErpAdapter& adapter, std::string integrationID);
  Puller& WithRecorder(Recorder* recorder);

  // Logs the start, runs cycles until `st` is stopped, logs "encerrando" and fails
  // with "context canceled" (kind kErrCanceled). Failed cycles are logged only.
  Result<> Run(std::stop_token st);

  // One cycle; fails with "pull: ..." or "sales-status: ...".
  Result<> cycle();

  const Config& config() const { return cfg_; }

 private:
  Result<PendingBatch> pullPending();
  Result<> pushAck(const std::string& batchID, const std::vector<std::int64_t>& ids);
  Result<> reportStatus(const std::vector<statusResult>& results);
  std::string url(std::string_view op) const;

  Config cfg_;
  ErpAdapter& adapter_;
  std::string integrationID_;
  Recorder* recorder_ = nullptr;
  std::unique_ptr<HttpClient> ownClient_;
  PullerLog log_;
  std::unique_ptr<WorkerRequester> http_;
};

}  // namespace livanto::inbound
