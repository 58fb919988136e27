/*
 * Turns requests into profile::Manager calls and their results into JSON answers. One
 * ProfileHandlers object serves all the routes and lives as long as the route lambdas that share
 * it. Request bodies pass through bindProfile before the manager is called, and rows leave through
 * profileJSON or syncLogJSON, with listAnswer wrapping the lists. Manager errors are logged here,
 * because the manager itself only returns them.
 */
#include "admin/profile_routes.h"

#include <memory>

#include "admin/profile_manager.h"
#include "base/logger.h"
#include "base/text.h"

namespace livanto::admin {
namespace {

using http::Request;
using http::Response;
using nlohmann::ordered_json;
using profile::Profile;

constexpr std::int64_t kDefaultLogLimit = 50;

std::string rfc3339(SysTime t) { return formatRFC3339Local(t, 9); }

// ordered_json keeps insertion order, so the order of these assignments is the key order clients
// see. Empty table name, endpoint and schedule drop their keys, while an empty direction is still
// sent as "".
ordered_json profileJSON(const Profile& p) {
  ordered_json j = ordered_json::object();
  j["id"] = p.ID;
  j["connection_id"] = p.ConnectionID;
  j["name"] = p.Name;
  if (!p.TableName.empty()) j["table_name"] = p.TableName;
  if (!p.APIEndpoint.empty()) j["api_endpoint"] = p.APIEndpoint;
  if (!p.Schedule.empty()) j["schedule"] = p.Schedule;
  j["direction"] = p.Direction;
  j["is_active"] = p.IsActive;
  j["created_at"] = rfc3339(p.CreatedAt);
  return j;
}

ordered_json syncLogJSON(const profile::SyncLog& l) {
  ordered_json j = ordered_json::object();
  j["id"] = l.ID;
  j["profile_id"] = l.ProfileID;
  j["status"] = l.Status;
  j["records_count"] = l.RecordsCount;
  if (!l.Message.empty()) j["message"] = l.Message;
  j["started_at"] = rfc3339(l.StartedAt);
  // Left out until the run has a completion time, so a "running" entry has no completed_at.
  if (l.CompletedAt) j["completed_at"] = rfc3339(*l.CompletedAt);
  return j;
}

// An empty list answers JSON null, as these routes always have.
template <class T, class F>
Response listAnswer(const std::vector<T>& items, F toJSON) {
  if (items.empty()) return Response::orderedJson(200, nullptr);
  ordered_json arr = ordered_json::array();
  for (const auto& it : items) arr.push_back(toJSON(it));
  return Response::orderedJson(200, arr);
}

// The seven fields of a create or change; absent or null keys stay empty, a key
// of another JSON type makes the body unreadable.
Result<Profile> bindProfile(const Request& req) {
  auto body = req.bindJSON();
  if (!body) return fail(body.error());
  Profile p;
  // Returns false only for a value of the wrong type. An absent or null key returns true and
  // leaves `out` as it was, which is empty for a fresh Profile.
  auto text = [&](const char* key, std::string& out) {
    auto it = body->find(key);
    if (it == body->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  bool ok = text("connection_id", p.ConnectionID) && text("name", p.Name) && text("table_name", p.TableName) &&
            text("api_endpoint", p.APIEndpoint) && text("schedule", p.Schedule) && text("direction", p.Direction);
  // Skipped once a text field has failed. Only true and false are accepted: {"is_active": 1} is
  // refused, and a body without the key gives an inactive profile.
  if (auto it = body->find("is_active"); ok && it != body->end() && !it->is_null()) {
    if (!it->is_boolean()) ok = false;
    else p.IsActive = it->get<bool>();
  }
  if (!ok) return fail("invalid field type");
  return p;
}

class ProfileHandlers {
 public:
  // Both members hold references only, so the store, logger and timer must outlive the routes.
  explicit ProfileHandlers(ProfileRoutesDeps d) : d_(d), m_(d.store, d.logger, d.timer) {}

  Response list(Request& req) {
    // An empty connection_id lists every profile instead of searching for an empty id.
    auto all = req.queryParam("connection_id").empty() ? m_.GetAll() : m_.GetByConnectionID(req.queryParam("connection_id"));
    if (!all) {
      d_.logger.error("[GetProfiles] Erro: {}", all.error());
      return Response::error(500, all.error().message);
    }
    return listAnswer(*all, profileJSON);
  }

  // GetByID reports a missing profile and a database error the same way, so both answer 404; the
  // log line carries the actual reason.
  Response get(Request& req) {
    auto p = m_.GetByID(req.param("id"));
    if (!p) {
      d_.logger.error("[GetProfile] Erro: {}", p.error());
      return Response::error(404, "Profile not found");
    }
    return Response::orderedJson(200, profileJSON(*p));
  }

  Response create(Request& req) {
    auto p = bindProfile(req);
    if (!p) return Response::invalidBody();
    if (auto r = m_.Create(*p); !r) {
      d_.logger.error("[CreateProfile] Error: {}", r.error());
      return Response::error(500, r.error().message);
    }
    d_.logger.info("[CreateProfile] Criado: {}", p->ID);
    // Create has filled in the id and creation time in *p, so the answer needs no second read.
    return Response::orderedJson(201, profileJSON(*p));
  }

  // A change replaces the whole profile: a key left out of the body clears its column, and leaving
  // out is_active switches the profile off.
  Response update(Request& req) {
    auto p = bindProfile(req);
    if (!p) return Response::invalidBody();
    // The id comes from the path; bindProfile does not read one from the body.
    p->ID = req.param("id");
    auto changed = m_.Update(*p);
    if (!changed) {
      d_.logger.error("[UpdateProfile] Error: {}", changed.error());
      return Response::error(500, changed.error().message);
    }
    if (!*changed) return Response::error(404, "Profile not found");
    d_.logger.info("[UpdateProfile] Atualizado: {}", p->ID);
    // Read back, so the answer carries the stored creation time.
    auto stored = m_.GetByID(p->ID);
    // The change is already stored by now, so a failed read back answers with the request's values
    // and not with an error.
    return Response::orderedJson(200, profileJSON(stored ? *stored : *p));
  }

  // Delete does not report whether a row existed, so deleting the same id twice gives the same
  // answer both times.
  Response remove(Request& req) {
    const std::string id = req.param("id");
    if (auto r = m_.Delete(id); !r) {
      d_.logger.error("[DeleteProfile] Error: {}", r.error());
      return Response::error(500, r.error().message);
    }
    d_.logger.info("[DeleteProfile] Excluído: {}", id);
    return Response::noContent();
  }

  // The body ("force") is optional and means nothing; it is not read. The run is
  // recorded before the answer, so a listing right after shows it "running".
  Response run(Request& req) {
    const std::string id = req.param("profileId");
    // The answer is 202 either way; a failed insert, such as one for an unknown profile id, shows
    // only in the log.
    if (auto r = m_.ExecuteSync(id); !r) d_.logger.error("[RunSync] Erro no perfil {}: {}", id, r.error());
    d_.logger.info("[RunSync] Iniciado para perfil: {}", id);
    return Response::json(202, {{"message", "Sync started"}, {"status", "pending"}});
  }

  Response logs(Request& req) {
    std::int64_t limit = kDefaultLogLimit;
    // A limit of 0 or -5 keeps the default of 50, and a positive one is passed on unchanged.
    if (auto n = parseInteger(req.queryParam("limit")); n && *n > 0) limit = *n;
    auto runs = m_.GetSyncLogs(req.param("profileId"), limit);
    if (!runs) {
      d_.logger.error("[GetSyncLogs] Erro: {}", runs.error());
      return Response::error(500, runs.error().message);
    }
    // An unknown profile id simply matches no runs, so it answers 200 with null, not 404.
    return listAnswer(*runs, syncLogJSON);
  }

 private:
  ProfileRoutesDeps d_;
  profile::Manager m_;
};

}  // namespace

void registerProfileRoutes(http::Router& router, ProfileRoutesDeps deps) {
  // Requests on several worker threads can use this one object at once; its members are not
  // changed after construction.
  auto h = std::make_shared<ProfileHandlers>(deps);
  const std::string p = "/api/v1";
  router.get(p + "/profiles", [h](Request& r) { return h->list(r); });
  router.get(p + "/profiles/:id", [h](Request& r) { return h->get(r); });
  router.post(p + "/profiles", [h](Request& r) { return h->create(r); });
  router.put(p + "/profiles/:id", [h](Request& r) { return h->update(r); });
  router.del(p + "/profiles/:id", [h](Request& r) { return h->remove(r); });
  router.post(p + "/sync/:profileId", [h](Request& r) { return h->run(r); });
  router.get(p + "/sync/:profileId/logs", [h](Request& r) { return h->logs(r); });
}

}  // namespace livanto::admin
