#pragma once
// Errors are values. An Error carries the text the system logs and answers with;
// wrap() adds a context phrase in front ("failed to begin tx: <cause>"), the way
// every layer reports what it was doing when its callee failed.
//
// `kind` lets a caller recognise a specific failure by identity (the trio rule's
// ErrTrioInUse, "not found") without comparing texts; it is empty for ordinary errors.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace livanto {

struct Error {
  std::string message;
  std::string kind;

  Error() = default;
  explicit Error(std::string msg, std::string k = {}) : message(std::move(msg)), kind(std::move(k)) {}

  const std::string& what() const { return message; }
  bool is(std::string_view k) const { return !kind.empty() && kind == k; }
};

// "<context>: <cause>", keeping the cause's kind so identity survives wrapping.
inline Error wrap(std::string_view context, const Error& cause) {
  return Error(fmt::format("{}: {}", context, cause.message), cause.kind);
}

template <class... A>
Error errorf(fmt::format_string<A...> f, A&&... args) {
  return Error(fmt::format(f, std::forward<A>(args)...));
}

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string msg) { return std::unexpected<Error>(Error(std::move(msg))); }

}  // namespace livanto

template <>
struct fmt::formatter<livanto::Error> : fmt::formatter<std::string_view> {
  auto format(const livanto::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
