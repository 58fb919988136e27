#pragma once
// Lenient-but-typed reading of the central service's JSON objects, shared by the
// inbound models (orders, customers, channels): an absent or null key leaves its
// field at its zero value, unknown keys are ignored, and a key of the wrong type
// fails the whole object with a message naming the key's path
// ("json: cannot unmarshal string into field Order.client.id of type int64").
// Pure values: safe from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "inbound/order_model.h"

namespace livanto::inbound {

// "string", "bool", "array", "object", "null" or "number".
std::string jsonKind(const nlohmann::json& v);
Error typeError(const nlohmann::json& v, const std::string& path, std::string_view want);
// An object-typed key must hold an object (or null/absent).
Result<> checkObject(const nlohmann::json& v, const std::string& path);

// The "data" object of a pending-items answer ({"status", "data": {...}}); an
// absent or null "data" reads as an empty object. `type` names the envelope in
// the error texts ("json: cannot unmarshal array into pendingCustomersResponse").
Result<nlohmann::json> decodeEnvelopeData(std::string_view body, std::string_view type);
// The array under `key` of an envelope's data, kept raw so each element can be
// decoded on its own; absent or null reads as empty.
Result<std::vector<nlohmann::json>> rawArray(const nlohmann::json& data, const char* key, std::string_view type);

// Reads the keys of one object into its fields; the first failure is kept and every
// later read becomes a no-op, so a decoder reads straight through without branches.
class Fields {
 public:
  Fields(const nlohmann::json& obj, std::string path) : obj_(obj), path_(std::move(path)) {}

  const nlohmann::json* get(const char* key);
  std::string path(const char* key) const { return path_ + "." + key; }
  void failWith(Error e) {
    if (!err_) err_ = std::move(e);
  }

  void text(const char* key, std::string& out);
  void number(const char* key, double& out);
  void integer(const char* key, std::int64_t& out);
  void integer(const char* key, std::optional<std::int64_t>& out);
  void time(const char* key, FlexibleTime& out);

  Result<> result() const {
    if (err_) return fail(*err_);
    return {};
  }

 private:
  std::optional<std::int64_t> optInteger(const char* key);

  const nlohmann::json& obj_;
  std::string path_;
  std::optional<Error> err_;
};

}  // namespace livanto::inbound
