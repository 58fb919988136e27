/*
 * Decodes JSON answers in two stages. readPendingReply() parses the body and lifts the items out,
 * decodeEnvelopeData() and checkItemsArray() check what is left of the envelope, and checkItem()
 * followed by a Fields reader handles each item. Limit violations inside an item are thus reported
 * for that item, while those elsewhere fail the whole answer.
 */
#include "inbound/json_fields.h"

#include <limits>

#include "base/json_read.h"
#include "base/json_text.h"

namespace livanto::inbound {

using nlohmann::json;

std::string jsonKind(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    case json::value_t::null: return "null";
    // Signed, unsigned and floating values all land here.
    default: return "number";
  }
}

Error typeError(const json& v, const std::string& path, std::string_view want) {
  std::string what = jsonKind(v);
  // Numbers carry their value in the message, because the kind alone would not explain why, say,
  // 1.5 was refused for an int64; other kinds are named without their content.
  if (what == "number") what += " " + toJsonText(v);
  return errorf("json: cannot unmarshal {} into field {} of type {}", what, path, want);
}

Result<> checkObject(const json& v, const std::string& path) {
  if (v.is_null() || v.is_object()) return {};
  return fail(typeError(v, path, "object"));
}

Result<> checkItem(const json& v, const std::string& path) {
  // Checked before the type, so an item past the limits is refused whatever its kind.
  if (auto flaw = jsonFlaw(v)) return fail(errorf("json: {} (in {})", flaw->message, path));
  return checkObject(v, path);
}

Result<PendingReply> readPendingReply(std::string_view body, const char* key) {
  auto read = readJsonKeepingFlaws(body);
  if (!read) return fail(errorf("json: {}", read.error().message));
  PendingReply r{std::move(read->value), {}};
  if (r.envelope.is_object()) {
    auto data = r.envelope.find("data");
    if (data != r.envelope.end() && data->is_object()) {
      auto items = data->find(key);
      if (items != data->end() && items->is_array()) {
        r.items.reserve(items->size());
        for (json& item : *items) r.items.push_back(std::move(item));
        // The items were moved from, so the emptied array is dropped. checkItemsArray() then sees
        // the key as absent, which it accepts.
        data->erase(items);
      }
    }
  }
  // Runs after the items have left the envelope, so a flaw inside an item does not count here and
  // is found later by checkItem(). The envelope is searched just when the reader counted at least
  // one flaw.
  if (read->flaws > 0) {
    if (auto flaw = jsonFlaw(r.envelope)) return fail(errorf("json: {}", flaw->message));
  }
  return r;
}

Result<json> decodeEnvelopeData(const json& env, std::string_view type) {
  if (!env.is_object()) return fail(errorf("json: cannot unmarshal {} into {}", jsonKind(env), type));
  auto data = env.find("data");
  if (data == env.end() || data->is_null()) return json::object();
  if (!data->is_object()) return fail(typeError(*data, fmt::format("{}.data", type), "object"));
  return *data;
}

Result<> checkItemsArray(const json& data, const char* key, std::string_view type) {
  auto it = data.find(key);
  if (it == data.end() || it->is_null() || it->is_array()) return {};
  return fail(typeError(*it, fmt::format("{}.data.{}", type, key), "array"));
}

// A null return covers absent, null, a non-object and an earlier failure, so callers leave their
// output untouched in all four cases.
const json* Fields::get(const char* key) {
  if (err_ || !obj_.is_object()) return nullptr;
  auto it = obj_.find(key);
  if (it == obj_.end() || it->is_null()) return nullptr;
  return &*it;
}

void Fields::text(const char* key, std::string& out) {
  if (const json* v = get(key)) {
    if (v->is_string()) out = v->get<std::string>();
    else failWith(typeError(*v, path(key), "string"));
  }
}

void Fields::number(const char* key, double& out) {
  if (const json* v = get(key)) {
    if (v->is_number()) out = v->get<double>();
    else failWith(typeError(*v, path(key), "float64"));
  }
}

void Fields::integer(const char* key, std::int64_t& out) {
  if (auto v = optInteger(key)) out = *v;
}

void Fields::integer(const char* key, std::optional<std::int64_t>& out) {
  if (auto v = optInteger(key)) out = v;
}

// Bypasses get() because a null value is handed to FlexibleTime::fromJSON, which decides what it
// means; just an absent key is skipped here.
void Fields::time(const char* key, FlexibleTime& out) {
  if (err_ || !obj_.is_object()) return;
  auto it = obj_.find(key);
  if (it == obj_.end()) return;
  auto t = FlexibleTime::fromJSON(*it);
  if (t) out = *t;
  else failWith(t.error());
}

std::optional<std::int64_t> Fields::optInteger(const char* key) {
  const json* v = get(key);
  if (!v) return std::nullopt;
  // The library's is_number_integer() is also true for unsigned values, and it parses 5 as
  // unsigned but -5 as signed. Unsigned values are therefore split off and range-checked:
  // 9223372036854775807 passes, one more is a type error, and so is 1.0, which is a float.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned() &&
      v->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v->get<std::uint64_t>());
  failWith(typeError(*v, path(key), "int64"));
  return std::nullopt;
}

}  // namespace livanto::inbound
