#pragma once
// What every inbound worker of one integration stands on: its settings, its HTTP
// client (its own when none is given), its log lines under its tag, its calls to
// the central service through the worker API's frame (central/central_api.h), and
// its loop. The order puller, the invoice confirmation and the customer and channel
// pushers run on a WorkerFrame.
//
// A frame belongs to its worker and is used from that worker's thread; run() (or
// start(), cycles(), stopped()) blocks that thread until the stop. guarded() and
// the log may also be used from a helper thread the worker owns.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/ticker.h"
#include "central/http_client.h"
#include "inbound/worker_request.h"

namespace livanto {
class Logger;
}

namespace livanto::inbound {

// Error kind of a worker's normal end after a stop request.
inline constexpr std::string_view kErrCanceled = "context_canceled";

// The settings of one inbound worker. Zero fields take the worker's defaults.
struct WorkerConfig {
  std::string APIBaseURL;
  std::int64_t WorkerID = 0;
  std::string WorkerKey;
  std::chrono::milliseconds Interval{0};
  int BatchLimit = 0;  // the channel pusher takes every channel offered
  const HttpClient* HTTPClient = nullptr;
  std::chrono::milliseconds RequestTimeout{0};
  Logger* Log = nullptr;  // lines go to the process Logger under the worker's tag
  std::shared_ptr<Ticker> CycleTicker = nullptr;  // the cycles after the first; default: every Interval
};

// Fills the zero fields: Interval `interval`, BatchLimit `batchLimit` (0 leaves it
// 0), RequestTimeout 30 s. The client is left to the frame.
WorkerConfig withDefaults(WorkerConfig cfg, std::chrono::milliseconds interval = std::chrono::seconds(30),
                          int batchLimit = 50);

// Where the workers' frames differ.
struct WorkerStyle {
  std::string tag;                                 // "[SALESPULLER]"
  std::chrono::milliseconds interval;              // the default Interval
  int batchLimit = 0;                              // the default BatchLimit; 0: none
  bool logExchanges = true;                        // a request log line per exchange
  std::size_t errorBodyBytes = std::string::npos;  // of a refused reply's body in its error text
  // An exception of the first cycle is logged as "erro no ciclo: ..." like later ones.
  bool exceptionsAsLaterCycles = false;
};

class WorkerFrame {
 public:
  WorkerFrame(WorkerConfig cfg, const WorkerStyle& style);
  WorkerFrame(const WorkerFrame&) = delete;
  WorkerFrame& operator=(const WorkerFrame&) = delete;

  const WorkerConfig& config() const { return cfg_; }
  const PullerLog& log() const { return log_; }

  // start(st, "erp", erpName), cycles(st, cycle), then stopped().
  Result<> run(std::stop_token st, std::string_view erpName, const std::function<Result<>()>& cycle);

  // From now on a stop requested on `st` aborts the exchange in flight; logs
  // "iniciado (worker=W, <key>=<value>, interval=I)".
  void start(std::stop_token st, std::string_view key, std::string_view value);
  // Runs `cycle` at once and then at every tick of CycleTicker (default: every
  // Interval) until `st` is stopped, logging a failed cycle as "erro no primeiro
  // ciclo: ..." or "erro no ciclo: ..." (an exception included, as the style says).
  void cycles(std::stop_token st, const std::function<Result<>()>& cycle);
  // Logs "encerrando" and fails with "context canceled" (kind kErrCanceled).
  Result<> stopped();
  // Runs `fn`; an exception it throws is logged as "<what>: <its text>" and goes
  // no further.
  void guarded(std::string_view what, const std::function<void()>& fn) const;

  // Every call goes to "<APIBaseURL>/api/workers/<WorkerID>/<op>".
  // GET of `op`: the body of a 200 answer; any other status fails "http N: <body>",
  // and a body over the reply cap fails as unreadable.
  Result<std::string> fetch(std::string_view op, std::string_view label);
  // `why` a fetched body cannot be read, with the body's length and its first
  // 200 bytes, quoted: the cycle's one error line then shows what came.
  Error unreadable(std::string_view body, const Error& why, bool cut = false) const;
  // The status writer: POSTs the JSON `body` to `op`; a status of 400 or above fails
  // "http N: <body>". `extra` ends the request's log line.
  Result<> post(std::string_view op, std::string_view label, std::string body, std::string_view extra = "");

 private:
  WorkerConfig cfg_;
  std::unique_ptr<HttpClient> ownClient_;
  PullerLog log_;
  WorkerRequester http_;
  std::size_t errorBodyBytes_;
  bool exceptionsAsLaterCycles_;
};

}  // namespace livanto::inbound
