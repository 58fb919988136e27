#pragma once
// Bounds on what a client may hand the admin API: the longest text each kind of
// stored field may hold, and the one reader of "limit" query parameters. Both
// keep a single request from storing or asking for an unbounded amount.
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "admin/http.h"

namespace livanto::http {

// Most characters (UTF-8 code points) per kind of text field.
inline constexpr std::size_t kMaxNameChars = 255;         // names, databases, user names, ids
inline constexpr std::size_t kMaxDescriptionChars = 1000;
inline constexpr std::size_t kMaxHostChars = 255;
inline constexpr std::size_t kMaxURLChars = 2048;         // URLs and folder paths
inline constexpr std::size_t kMaxSecretChars = 1024;      // passwords, API keys, tokens

struct FieldLimit {
  std::string_view key;  // the field's JSON key, as the answer names it
  const std::string& value;
  std::size_t maxChars;
};

// Characters of a UTF-8 text (bytes that do not continue a sequence).
std::size_t utf8Length(std::string_view s);

// 400 {"error": "<key> must be at most <n> characters"} for the first field over
// its limit, in the order given; nullopt when every field fits.
std::optional<Response> overLongField(std::initializer_list<FieldLimit> fields);

// A "limit" query parameter: decimal digits only. An empty, signed, zero or
// unreadable value gives `fallback`; a value above `max` (overflow included)
// gives `max`. No value means "every row": the result is always 1..max.
int parseLimit(std::string_view text, int fallback, int max);

}  // namespace livanto::http
