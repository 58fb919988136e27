/*
 * Holds one value that Set replaces whole under the exclusive lock, while Snapshot copies it and
 * Blocked tests one flag under the shared lock. The JSON half is lenient when reading and writes
 * every field, so an Info survives a round trip through to_json and from_json.
 */
#include "central/update_state.h"

#include <mutex>

#include <nlohmann/json.hpp>

namespace livanto {

bool UpdateState::Set(const Info& info) {
  std::unique_lock lk(mu_);
  bool wasRequired = info_.Required;
  info_ = info;
  known_ = true;
  // The old flag was read under this same lock, so of two racing calls that both require an update
  // only one returns true.
  return info.Required && !wasRequired;
}

UpdateState::View UpdateState::Snapshot() const {
  std::shared_lock lk(mu_);
  return View{info_, known_};
}

bool UpdateState::Blocked() const {
  std::shared_lock lk(mu_);
  return info_.Required;
}

namespace {

template <class T>
void readKey(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  try {
    // `out` is assigned only once the conversion has succeeded: "size_bytes": "123" is a string,
    // throws, and leaves 0.
    out = it->get<T>();
  } catch (const nlohmann::json::exception&) {
    // A value of the wrong type reads like an absent one.
  }
}

}  // namespace

void from_json(const nlohmann::json& j, UpdateState::Info& info) {
  // Start from a blank value, or keys missing from `j` would keep what the caller's object held
  // before.
  info = UpdateState::Info{};
  if (!j.is_object()) return;
  readKey(j, "current", info.Current);
  readKey(j, "latest", info.Latest);
  readKey(j, "min", info.Min);
  readKey(j, "enforce", info.Enforce);
  readKey(j, "available", info.Available);
  readKey(j, "required", info.Required);
  readKey(j, "auto_update_enabled", info.AutoUpdateEnabled);
  readKey(j, "download_url", info.DownloadURL);
  readKey(j, "sha256", info.SHA256);
  readKey(j, "size_bytes", info.SizeBytes);
}

void to_json(nlohmann::json& j, const UpdateState::Info& info) {
  j = nlohmann::json{{"current", info.Current},
                     {"latest", info.Latest},
                     {"min", info.Min},
                     {"enforce", info.Enforce},
                     {"available", info.Available},
                     {"required", info.Required},
                     {"auto_update_enabled", info.AutoUpdateEnabled},
                     {"download_url", info.DownloadURL},
                     {"sha256", info.SHA256},
                     {"size_bytes", info.SizeBytes}};
}

}  // namespace livanto
