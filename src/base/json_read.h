#pragma once
// The one way the agent reads a JSON text that comes from outside: the central
// service's replies, the admin API's request bodies, WebSocket frames and the
// JSON it reads back from its store. Such a text is read within limits:
//
//  - nesting: at most kJsonMaxDepth levels of arrays and objects. A deeper
//    container is never built, so no value the agent holds is deeper than this,
//    and copying, printing or destroying one costs a bounded stack.
//  - numbers: one that no double holds (1e999) is not a number the agent can use.
//  - strings: invalid UTF-8, a raw control byte or a bad escape.
//
// readJson refuses a text that breaks any of these, like one that is not JSON:
// it is for texts that are one value (an admin body, a heartbeat reply, a frame).
// readJsonKeepingFlaws is for a batch of items (pending orders, customers,
// channels): there each value that breaks a limit is kept in place as a flaw
// mark, so that the item holding it fails alone (jsonFlaw) and the rest of the
// batch is read, however many of its items are flawed: a mark costs about what
// the value it stands for would. A text that is not JSON around its values
// fails both.
//
// The error texts are the JSON library's for a syntax error, and name the limit
// for a flaw ("nesting deeper than 64 levels"). Pure functions: any thread.
#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace livanto {

inline constexpr std::size_t kJsonMaxDepth = 64;

Result<nlohmann::json> readJson(std::string_view text);

struct JsonRead {
  nlohmann::json value;
  std::size_t flaws = 0;  // flaw marks inside `value`
};
Result<JsonRead> readJsonKeepingFlaws(std::string_view text);

// The error of the first flaw mark inside `v` (`v` itself included), if any.
std::optional<Error> jsonFlaw(const nlohmann::json& v);

// Whether `text` would pass readJson, without building it: for a text the agent
// passes on as it is.
Result<> checkJson(std::string_view text);

}  // namespace livanto
