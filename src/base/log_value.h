#pragma once
// What a log line shows of a value: a text from outside (a central reply, an ERP
// error, an id) may be megabytes long, and one line must never carry it whole.
// Every text handed to a log line is cut to kLogValueBytes bytes, at a character
// boundary, and followed by the number of bytes left out:
// "<first 512 bytes>… (1048064 bytes)". Other values print as they are. The cut
// is made before the line exists, so the console, the ring, the live log stream
// and the error file all get the same line.
#include <cstddef>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"

namespace livanto {

inline constexpr std::size_t kLogValueBytes = 512;

// A text as a log line shows it.
struct LogText {
  std::string_view text;
};

// The value as a log line takes it: texts and errors become LogText, anything
// else is passed on as it came (fmt takes some views as rvalues only).
template <class T>
decltype(auto) logArg(T&& v) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    return LogText{std::string_view(v)};
  } else if constexpr (std::is_same_v<V, Error>) {
    return LogText{v.message};
  } else {
    return std::forward<T>(v);
  }
}

// The argument type fmt::format deduces for logArg(std::forward<A>(a)).
template <class A>
using LogArg = std::conditional_t<std::is_lvalue_reference_v<decltype(logArg(std::declval<A>()))>,
                                  decltype(logArg(std::declval<A>())),
                                  std::remove_reference_t<decltype(logArg(std::declval<A>()))>>;

// fmt::format for a log line: every argument through logArg.
template <class... A>
std::string formatLogLine(fmt::format_string<LogArg<A>...> f, A&&... a) {
  return fmt::format(f, logArg(std::forward<A>(a))...);
}

}  // namespace livanto

template <>
struct fmt::formatter<livanto::LogText> : fmt::formatter<std::string_view> {
  auto format(const livanto::LogText& v, format_context& ctx) const {
    if (v.text.size() <= livanto::kLogValueBytes) return fmt::formatter<std::string_view>::format(v.text, ctx);
    return fmt::formatter<std::string_view>::format(livanto::abbreviate(v.text, livanto::kLogValueBytes), ctx);
  }
};
