#pragma once
// The legacy sync profile routes under /api/v1: "/profiles" (list, read, create,
// change, delete), POST "/sync/:profileId" (a run, answered 202 at once while
// its completion waits on the timer) and GET "/sync/:profileId/logs". Empty lists
// answer JSON null. Thin handlers over profile::Manager; they block on SQLite, so
// they run on the listener's worker pool.
#include "admin/http.h"
#include "admin/profile_manager.h"

namespace livanto::admin {

struct ProfileRoutesDeps {
  Store& store;
  Logger& logger;
  // Where each run waits for its completion; stopped by the owner before the store goes.
  TimerQueue& timer;
};

void registerProfileRoutes(http::Router& router, ProfileRoutesDeps deps);

}  // namespace livanto::admin
