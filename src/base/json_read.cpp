#include "base/json_read.h"

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json_check.h"
#include "base/text.h"

namespace livanto {
namespace {

using nlohmann::json;

// The library's own message for a text that is not JSON, from a pass that builds
// nothing (the text may nest without end).
class SyntaxErrorOnly : public nlohmann::json_sax<json> {
 public:
  std::string message;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const json::exception& e) override {
    message = e.what();
    return false;
  }
};

Error syntaxError(std::string_view text) {
  SyntaxErrorOnly sax;
  if (!json::sax_parse(text, &sax) && !sax.message.empty()) {
    // The library quotes the token it was reading, which may be the rest of a
    // long text.
    constexpr std::size_t kShown = 300;
    if (sax.message.size() <= kShown) return Error(std::move(sax.message));
    return Error(std::string(utf8Prefix(sax.message, kShown)) + "…");
  }
  // The library stops reading at a NUL byte; what follows it is not JSON.
  return Error("syntax error: bytes after the JSON value");
}

Error flawError(std::string_view text, const JsonFlaw& f) {
  switch (f.kind) {
    case JsonFlawKind::TooDeep:
      return errorf("nesting deeper than {} levels", kJsonMaxDepth);
    case JsonFlawKind::NumberOutOfRange: {
      std::string_view token = text.substr(f.begin, f.end - f.begin);
      constexpr std::size_t kShown = 40;  // digits are ASCII: the cut splits no character
      return errorf("number overflow parsing '{}{}'", token.substr(0, kShown), token.size() > kShown ? "…" : "");
    }
    case JsonFlawKind::BadString:
      break;
  }
  return Error(f.why);
}

// A flaw kept in the value: a binary value, which no JSON text can produce,
// whose subtype is the flaw's kind and whose bytes are its error text.
json flawMark(std::string_view text, const JsonFlaw& f) {
  const std::string msg = flawError(text, f).message;
  return json::binary(std::vector<std::uint8_t>(msg.begin(), msg.end()), static_cast<std::uint8_t>(f.kind));
}

// A batch keeps every flaw, however many: each costs its item alone (a mark of
// a few dozen bytes, its item's error result), never the items around it. A
// one-value text is refused at its first flaw, so its scan may end at the
// second one.
JsonScan scanText(std::string_view text, bool keepFlaws) {
  return scanJson(text, kJsonMaxDepth, keepFlaws ? kEveryFlaw : 1);
}

// Why a one-value text is refused, if it is: its first flaw (the scan may have
// ended at its second), else a syntax error.
Result<> refuseOneValue(std::string_view text, const JsonScan& scan) {
  if (scan.tooManyFlaws) return fail(flawError(text, scan.flaws.front()));
  if (!scan.document) return fail(syntaxError(text));
  if (!scan.flaws.empty()) return fail(flawError(text, scan.flaws.front()));
  return {};
}

Result<JsonRead> read(std::string_view text, bool keepFlaws) {
  const JsonScan scan = scanText(text, keepFlaws);
  if (!keepFlaws) {
    if (auto ok = refuseOneValue(text, scan); !ok) return fail(ok.error());
  }
  if (!scan.document) return fail(syntaxError(text));
  if (scan.flaws.empty()) {
    json v = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (v.is_discarded()) return fail(syntaxError(text));
    return JsonRead{std::move(v), 0};
  }

  // Each flaw becomes a null in a copy of the text, which is then within every
  // limit; the reader puts the flaw's mark in place of that null again.
  std::string within;
  within.reserve(text.size());
  std::size_t at = 0;
  for (const JsonFlaw& f : scan.flaws) {
    within.append(text.substr(at, f.begin - at));
    within.append("null");
    at = f.end;
  }
  within.append(text.substr(at));

  std::size_t nulls = 0, next = 0;
  const json::parser_callback_t markFlaws = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::value && parsed.is_null()) {
      if (next < scan.flaws.size() && scan.flaws[next].nullOrdinal == nulls) parsed = flawMark(text, scan.flaws[next++]);
      ++nulls;
    }
    return true;
  };
  json v = json::parse(within, markFlaws, /*allow_exceptions=*/false);
  if (v.is_discarded() || next != scan.flaws.size()) return fail(syntaxError(text));
  return JsonRead{std::move(v), scan.flaws.size()};
}

}  // namespace

Result<nlohmann::json> readJson(std::string_view text) {
  auto r = read(text, /*keepFlaws=*/false);
  if (!r) return fail(r.error());
  return std::move(r->value);
}

Result<JsonRead> readJsonKeepingFlaws(std::string_view text) { return read(text, /*keepFlaws=*/true); }

std::optional<Error> jsonFlaw(const nlohmann::json& v) {
  // The value is within the depth limit, but a walk of our own costs no stack at all.
  std::vector<const json*> todo{&v};
  while (!todo.empty()) {
    const json* j = todo.back();
    todo.pop_back();
    if (j->is_binary()) {
      const auto& bytes = j->get_binary();
      return Error(std::string(bytes.begin(), bytes.end()));
    }
    if (j->is_structured()) {
      // Reversed, so the walk meets the members in their order.
      for (auto it = j->crbegin(); it != j->crend(); ++it) todo.push_back(&*it);
    }
  }
  return std::nullopt;
}

Result<> checkJson(std::string_view text) { return refuseOneValue(text, scanText(text, /*keepFlaws=*/false)); }

}  // namespace livanto
