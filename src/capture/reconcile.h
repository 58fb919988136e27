#pragma once
// The deleted-orders reconciliation. An order deleted in the ERP normally reaches
// the central service as a tombstone; when none got through, the central sale
// keeps holding its stock. The snapshot sends the central service every order
// code that exists in the ERP, and the central service works out which of its
// orders are gone. The agent does not read the answer: the admin route relays it
// and the automatic loop logs it.
//
// A snapshot that missed an order would tell the central service it was deleted,
// so nothing is sent unless every code was read: any failure of the ERP read, and
// an ERP without a single code, stop the snapshot before the central call.
//
// Reconciler is safe from any thread: each run opens its own ERP handle and makes
// its own call. ReconcileDispatcher runs its passes on a thread of its own: the
// first 10 minutes after the start, then one every 6 hours, never overlapping.
// Its destructor stops and joins the loop (a pass under way ends the snapshot it
// is running first).
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/dispatcher.h"
#include "base/error.h"
#include "base/settings.h"
#include "base/ticker.h"
#include "capture/integration_access.h"
#include "central/worker_credentials.h"

namespace livanto {

class HttpClient;
class Logger;

inline constexpr std::string_view kReconcileDeletedOrders = "deleted_orders";

// A snapshot that stopped: the HTTP status to answer with and the error text.
struct ReconcileFailure {
  int status = 0;
  std::string message;
};
// The central service's reply, relayed as it came: JSON, text or nothing.
struct ReconcileAnswer {
  int status = 0;
  std::string body;
  bool json = false;  // the body is one JSON value within the reader's limits
};
using ReconcileResult = std::expected<ReconcileAnswer, ReconcileFailure>;

// SYNC_AUTO_RECONCILE: the switch rule of settingSwitchOn.
bool autoReconcileEnabled(const std::optional<std::string>& value);
// SYNC_RECONCILE_BUFFER_HOURS: a whole decimal integer, not trimmed; unset, not a
// number or negative gives 24.
std::int64_t reconcileBufferHours(const std::optional<std::string>& value);
inline constexpr std::int64_t kDefaultReconcileBufferHours = 24;

struct ReconcilerDeps {
  Logger& log;
  const HttpClient& http;
  IntegrationAccess integrations;
  std::function<Result<std::optional<Credentials>>(std::string_view integrationId)> loadCredentials;
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

class Reconciler {
 public:
  explicit Reconciler(ReconcilerDeps deps) : d_(std::move(deps)) {}

  // Reads every order code of the integration's ERP and posts
  // {"buffer_hours"?, "existing_external_ids", "type"} to the worker's
  // "reconciliation-snapshot". Only "deleted_orders" (or "") is a known type. The
  // failures, in the order they are checked: 400 unsupported type, 404 integration,
  // 400 connection, 400 ERP unreachable, 500 failed read, 422 no code at all, 400
  // not paired, 500 request not buildable, 502 no reply, a reply cut short (the
  // connection closed before its announced end) or one over the 8 MiB cap. Any
  // central status with its whole body is an answer, not a failure, whatever the
  // body is.
  ReconcileResult runReconcileSnapshot(const std::string& integrationId, std::string_view type,
                                       std::optional<std::int64_t> bufferHours);

  const IntegrationAccess& integrations() const { return d_.integrations; }

 private:
  ReconcilerDeps d_;
};

struct ReconcileDispatcherDeps {
  Logger& log;
  Reconciler& reconciler;
  SettingsReader settings;             // the configuration's table; default: nothing set
  std::shared_ptr<Ticker> firstDelay;  // default: 10 minutes after the loop starts
  std::shared_ptr<Ticker> ticker;      // default: every 6 hours after the first pass
};

class ReconcileDispatcher : public Dispatcher {
 public:
  static constexpr std::chrono::hours kInterval{6};
  static constexpr std::chrono::minutes kFirstDelay{10};
  // Bytes of a refusing central body kept in the warning.
  static constexpr std::size_t kBodyLogBytes = 300;

  explicit ReconcileDispatcher(ReconcileDispatcherDeps deps);
  ~ReconcileDispatcher() override;

  // Off by SYNC_AUTO_RECONCILE: the warning, and no loop.
  void Start() override;
  void Stop();
  // One pass over the active integrations; one integration's failure does not
  // stop the others. `stop` ends it before the next integration.
  void runOnce(std::stop_token stop = {});

 private:
  void loop(std::stop_token st);

  ReconcileDispatcherDeps d_;
  std::jthread loop_;
};

}  // namespace livanto
