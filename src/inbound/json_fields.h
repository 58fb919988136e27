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

// One item of a batch, before its fields are read: an object (or null) with no
// value inside it past the limits of base/json_read.h ("json: nesting deeper than
// 64 levels (in Order)").
Result<> checkItem(const nlohmann::json& v, const std::string& path);

// A pending-items answer ({"status", "data": {..., key: [items]}}) read within the
// limits of base/json_read.h. When "data"[key] is an array its items are taken
// out of the envelope, to be decoded one by one (checkItem); a value past the
// limits anywhere else fails the whole answer. A body that is not JSON fails with
// "json: " and the reader's error.
struct PendingReply {
  nlohmann::json envelope;
  std::vector<nlohmann::json> items;
};
Result<PendingReply> readPendingReply(std::string_view body, const char* key);

// The "data" object of a pending-items envelope; an absent or null "data" reads
// as an empty object. `type` names the envelope in the error texts ("json: cannot
// unmarshal array into pendingCustomersResponse").
Result<nlohmann::json> decodeEnvelopeData(const nlohmann::json& envelope, std::string_view type);
// Fails when `key` of an envelope's data holds something other than an array or
// null (readPendingReply has taken an array out already).
Result<> checkItemsArray(const nlohmann::json& data, const char* key, std::string_view type);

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
