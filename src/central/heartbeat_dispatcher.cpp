/*
 * Sends the periodic sign of life for each worker that has a stored key and mirrors the outcome
 * into its credentials row. The loop thread runs a tick, which reads the workers from the store,
 * takes a semaphore slot for each and hands it to a thread in flights_. That thread builds the
 * body, posts it and sorts the outcome into transport failure, refusal or accepted reply. The
 * failure counts are shared between those threads under failMu_, and stop_ reaches each call
 * through its token. Shutdown has to request the stop before joining anything, since a joined
 * thread may be waiting on the network.
 */
#include "central/heartbeat_dispatcher.h"


#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "central/central_api.h"
#include "central/http_client.h"
#include "base/logger.h"
#include "store/store.h"
#include "central/worker_credentials.h"
#include "platform/machine_identity.h"
#include "platform/process.h"
#include "base/json_text.h"
#include "base/quote.h"

namespace livanto {
namespace {

using nlohmann::json;

// Of a reply that cannot be read, the log line shows this much.
constexpr std::size_t kUnreadableShownBytes = 200;

// The tests run from top to bottom and each accepts either the body's code or the HTTP status, so
// an earlier line wins: status 403 with code INVALID_API_KEY gives "revoked", not "unauthorized".
// A status such as 500 without a known code ends as "error".
std::string statusForRefusal(int http, const std::string& code) {
  if (code == "WORKER_REVOKED" || http == 403) return "revoked";
  if (code == "WORKER_NOT_FOUND" || http == 404 || http == 410) return "deleted";
  if (code == "INVALID_API_KEY" || code == "MISSING_API_KEY" || http == 401) return "unauthorized";
  return "error";
}

}  // namespace

// sem_ takes its count from d_, not from the moved-from parameter; this works because d_ is
// declared before sem_ in the class and is therefore initialised first.
HeartbeatDispatcher::HeartbeatDispatcher(HeartbeatDeps deps) : d_(std::move(deps)), sem_(d_.maxInFlight) {
  d_.ticker = tickerOr(d_.ticker, kPeriod);
}

HeartbeatDispatcher::~HeartbeatDispatcher() {
  // The heartbeat threads use this object's members, so they must be joined before any member is
  // destroyed; stopping first keeps that join short.
  Stop();
  waitIdle();
}

void HeartbeatDispatcher::Start() {
  loop_ = std::jthread([this](std::stop_token st) { loop(st); });
}

void HeartbeatDispatcher::Stop() {
  // Must come before the join below: a tick may be blocked in sem_.acquire(), and it wakes only
  // when a heartbeat ends and releases its slot. Cancelling the calls makes that happen soon.
  stop_.request_stop();
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
}

void HeartbeatDispatcher::loop(std::stop_token stop) {
  // The body runs before the first wait, which gives the tick at start. An exception is logged and
  // the loop goes on, because one that left the thread function would end the process.
  do {
    try {
      tick();
    } catch (const std::exception& e) {
      d_.logger.error("[Heartbeat] tick falhou: {}", e.what());
    } catch (...) {
      d_.logger.error("[Heartbeat] tick falhou");
    }
  } while (d_.ticker->wait(stop));
}

// __VERSION__ is a string literal, joined to the prefix at compile time.
std::string HeartbeatDispatcher::runtimeVersion() { return "gcc " __VERSION__; }

// Works in two passes: raw rows are collected inside the lease's block, then turned into Worker
// values once the lease has gone out of scope. A failed query returns an empty list, so that tick
// sends nothing and no failure count changes.
std::vector<HeartbeatDispatcher::Worker> HeartbeatDispatcher::listWorkers() {
  struct Row {
    std::string id, sealed, url, description;
    std::int64_t workerID;
  };
  std::vector<Row> rows;
  {
    // Read on a read-only connection, so a long write transaction (an initial
    // load) never holds the heartbeats back; the rows are read to their end
    // before any heartbeat starts.
    auto lease = d_.store.read();
    // The LEFT JOIN keeps credentials whose integration row is gone, and COALESCE turns their
    // missing description into an empty text.
    auto r = sqliteTry([&] {
      SQLite::Statement q(lease.db(),
                          "SELECT wc.integration_id, wc.worker_id, wc.api_key, wc.central_api_url,"
                          " COALESCE(i.description, '') FROM worker_credentials wc"
                          " LEFT JOIN integrations i ON i.id = wc.integration_id WHERE wc.api_key != ''");
      while (q.executeStep()) {
        try {
          // Row's fields are not in the order of the SELECT, hence the column indexes 0, 2, 3, 4,
          // 1; a change to either order has to be matched here.
          rows.push_back(Row{q.getColumn(0).getString(), q.getColumn(2).getString(), q.getColumn(3).getString(),
                             q.getColumn(4).getString(), q.getColumn(1).getInt64()});
        } catch (const std::exception&) {
          // A row that cannot be read is skipped.
        }
      }
    });
    if (!r) {
      d_.logger.error("[Heartbeat] Falha ao listar credenciais: {}", r.error());
      return {};
    }
  }
  std::vector<Worker> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    Worker w;
    w.integrationID = row.id;
    w.workerID = row.workerID;
    // The key is unsealed outside the lease's block, so this work does not hold the read
    // connection.
    w.apiKey = d_.credentials.unsealKey(row.id, row.sealed);
    w.baseURL = row.url.empty() ? std::string(kDefaultCentralURL) : row.url;
    w.description = row.description;
    out.push_back(std::move(w));
  }
  return out;
}

void HeartbeatDispatcher::tick() {
  for (auto& w : listWorkers()) {
    // Checked before each worker, so a stop in the middle of a tick leaves the remaining ones
    // unsent.
    if (stop_.stop_requested()) return;
    // The slot is taken here, on the ticking thread, and given back by the heartbeat's thread.
    // With 12 workers and 10 slots, the 11th waits until one of the first ten has finished.
    sem_.acquire();
    // Copied because w is moved into the lambda below, while the handler for a failed thread start
    // still needs the id.
    const std::string id = w.integrationID;
    try {
      flights_.start([this, w = std::move(w)] {
        try {
          sendHeartbeat(w);
        } catch (const std::exception& e) {
          d_.logger.error("[Heartbeat] {}: {}", w.integrationID, e.what());
        } catch (...) {
          d_.logger.error("[Heartbeat] {}: falha inesperada", w.integrationID);
        }
        // Reached after either handler too, so a heartbeat that throws still returns its slot; a
        // lost slot would lower the limit for good.
        sem_.release();
      });
    } catch (const std::system_error& e) {
      // No thread could be started: free the slot and go on with the others.
      d_.logger.error("[Heartbeat] {}: {}", id, e.what());
      sem_.release();
    }
  }
}

void HeartbeatDispatcher::waitIdle() { flights_.joinAll(); }

json HeartbeatDispatcher::body(const Worker& w) const {
  // Measured on the system clock, which can be set back; the clamp to 0 below keeps a negative
  // uptime from being sent.
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - d_.startedAt);
  return json{{"current_load", 0},
              {"queue_size", 0},
              {"memory_mb", platform::heapInUseBytes() / (1024 * 1024)},
              {"uptime_sec", std::max<std::int64_t>(0, uptime.count())},
              {"version", std::string(kBuildVersion)},
              {"runtime_version", runtimeVersion()},
              {"task_count", platform::liveThreads()},
              {"hostname", d_.machine.Get().Hostname},
              {"custom_description", w.description}};
}

// Each path that got a reply clears the failure count, and a transport failure raises it. Runs on
// a heartbeat thread, several at a time for different workers.
void HeartbeatDispatcher::sendHeartbeat(const Worker& w) {
  CentralWorkerAPI api(d_.http, w.baseURL, w.workerID, w.apiKey, stop_.get_token());
  auto reply = api.Post("heartbeat", body(w), d_.timeout);
  if (!reply) {
    // A request that could not be built says nothing about the central service, so it neither
    // counts as a failure nor changes the status.
    if (reply.error().is(kErrBadRequest)) {
      d_.logger.warn("[Heartbeat] {}: falha ao montar request: {}", w.integrationID, reply.error());
      return;
    }
    const int n = recordFailure(w.integrationID);
    // With kOfflineAfter at 3, failures 1 and 2 return here and keep the stored status; the third
    // and each later one in a row write "offline".
    if (n < kOfflineAfter) {
      d_.logger.warn("[Heartbeat] {} (worker #{}): request failed ({}/{}) — mantendo status atual", w.integrationID,
                     w.workerID, n, kOfflineAfter);
      return;
    }
    d_.logger.warn("[Heartbeat] {} (worker #{}): {} falhas consecutivas — marcando offline", w.integrationID,
                   w.workerID, n);
    markStatus(w.integrationID, "offline");
    return;
  }
  if (reply->refused()) {
    std::string code;
    // An unreadable body or a "code" that is not a text leaves the code empty, and the HTTP status
    // alone then decides.
    if (auto j = reply->json(); j && j->is_object()) {
      if (auto it = j->find("code"); it != j->end() && it->is_string()) code = it->get<std::string>();
    }
    const std::string status = statusForRefusal(reply->status, code);
    d_.logger.warn("[Heartbeat] {} (worker #{}): rejeitado status={} code={} → {}", w.integrationID, w.workerID,
                   reply->status, toJsonString(code), status);
    resetFailure(w.integrationID);
    markStatus(w.integrationID, status);
    return;
  }
  auto j = reply->json();
  if (!j) {
    // Still an answer: the worker is online, but nothing of it can be used.
    d_.logger.warn("[Heartbeat] {} (worker #{}): resposta ilegível ({} bytes{}): {} — {}", w.integrationID,
                   w.workerID, reply->body.size(), reply->truncated ? ", cortada" : "",
                   quoteText(std::string_view(reply->body).substr(0, kUnreadableShownBytes)), j.error());
  }
  // A null value stands in for an unreadable body: onAccepted finds no "data" in it and records
  // "online".
  onAccepted(w, j ? *j : json());
}

void HeartbeatDispatcher::onAccepted(const Worker& w, const json& j) {
  // The default, replaced only by a non-empty text at data.worker.status; a reply of
  // {"data":{"worker":{"status":"paused"}}} stores "paused".
  std::string status = "online";
  const json* data = nullptr;
  if (j.is_object()) {
    if (auto it = j.find("data"); it != j.end() && it->is_object()) data = &*it;
  }
  if (data != nullptr) {
    if (auto wk = data->find("worker"); wk != data->end() && wk->is_object()) {
      if (auto st = wk->find("status"); st != wk->end() && st->is_string() && !st->get<std::string>().empty()) {
        status = st->get<std::string>();
      }
    }
    if (auto up = data->find("update"); up != data->end() && up->is_object()) {
      const auto info = up->get<UpdateState::Info>();
      // The result of Set decides only whether the warning is logged; the callback below runs
      // either way, provided one was supplied.
      if (d_.updates.Set(info)) {
        d_.logger.warn("[Update] worker {} ABAIXO da versão mínima (< {}) — sync pausado até atualizar", kBuildVersion,
                       info.Min);
      }
      if (d_.maybeAutoUpdate) d_.maybeAutoUpdate(info);
    }
  }
  resetFailure(w.integrationID);
  markStatus(w.integrationID, status);
}

void HeartbeatDispatcher::markStatus(const std::string& integrationID, const std::string& status) {
  // A failed write is only logged, so the row keeps its earlier status until a later heartbeat
  // writes one.
  if (auto r = d_.credentials.UpdateStatus(integrationID, status); !r) {
    d_.logger.warn("[Heartbeat] {}: falha ao espelhar status local ({}): {}", integrationID, status, r.error());
  }
}

int HeartbeatDispatcher::recordFailure(const std::string& integrationID) {
  std::lock_guard lk(failMu_);
  // A missing entry is created as 0 first, so the first failure returns 1.
  return ++failCounts_[integrationID];
}

void HeartbeatDispatcher::resetFailure(const std::string& integrationID) {
  std::lock_guard lk(failMu_);
  // Erasing rather than zeroing keeps the map down to workers that are failing now; an id without
  // an entry is no error.
  failCounts_.erase(integrationID);
}

}  // namespace livanto
