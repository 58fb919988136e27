#include "admin/input_limits.h"

#include <fmt/format.h>

namespace livanto::http {

std::size_t utf8Length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::optional<Response> overLongField(std::initializer_list<FieldLimit> fields) {
  for (const auto& f : fields) {
    // A byte count at or under the limit cannot hold more characters than that.
    if (f.value.size() > f.maxChars && utf8Length(f.value) > f.maxChars)
      return Response::error(400, fmt::format("{} must be at most {} characters", f.key, f.maxChars));
  }
  return std::nullopt;
}

int parseLimit(std::string_view text, int fallback, int max) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return fallback;
  const std::size_t first = text.find_first_not_of('0');
  if (first == std::string_view::npos) return fallback;  // zero
  const std::string_view digits = text.substr(first);
  // More digits than `max` has means more than `max`, however long the text.
  if (digits.size() > 10) return max;
  const long long v = std::stoll(std::string(digits));
  return v > max ? max : static_cast<int>(v);
}

}  // namespace livanto::http
