#pragma once
// Two status routes under /api/v1 beside health and metrics:
//   POST /update/apply       hands the update the last heartbeat announced to the
//                            self-updater and answers 202 at once; 409 when no
//                            usable update is known (nothing heard yet, none
//                            available, or no download URL).
//   GET  /consistency-check  per-entity queue totals and an error-rate rating of
//                            one active integration (read only).
#include <functional>

#include "admin/http.h"
#include "base/time_util.h"
#include "central/update_state.h"
#include "central/updater.h"

namespace livanto {
class SyncQueue;
}

namespace livanto::admin {

struct StatusRoutesDeps {
  SyncQueue& queue;
  const UpdateState& updates;
  // Updater::TriggerAsync: returns at once; ignored while an update runs.
  std::function<void(const UpdateSpec&)> triggerUpdate;
  std::function<SysTime()> now;  // default: the system clock
};

void registerStatusRoutes(http::Router& router, StatusRoutesDeps deps);

// "critical" above 10 % errors; "warning" above 5 % or more than 100 pending; else "ok".
std::string_view consistencyRating(double errorRate, std::int64_t pending);

}  // namespace livanto::admin
