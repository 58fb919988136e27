#pragma once
// Positional binding of a list of values to a statement of the local store:
// `bindAll(q, {id, name, port, textOrNull(note)})` binds ?1, ?2, ... in order.
// Texts are bound as TEXT (never as blobs, which would compare unequal to text
// literals), whole numbers and bools as INTEGER, floats as REAL, and NULL for
// std::monostate, std::nullopt or an empty optional. A text argument refers to
// the caller's string, so the list is bound in the statement that builds it.
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <SQLiteCpp/Statement.h>

namespace livanto {

class SqlArg {
 public:
  SqlArg(std::monostate) {}
  SqlArg(std::nullopt_t) {}
  SqlArg(std::string_view s) : v_(s) {}
  SqlArg(const std::string& s) : v_(std::string_view(s)) {}
  SqlArg(const char* s) : v_(std::string_view(s)) {}
  template <std::integral I>
  SqlArg(I n) : v_(static_cast<std::int64_t>(n)) {}
  SqlArg(double d) : v_(d) {}
  template <class T>
  SqlArg(const std::optional<T>& o) : SqlArg(o ? SqlArg(*o) : SqlArg(std::nullopt)) {}

  void bindTo(SQLite::Statement& st, int index) const {
    if (const auto* s = std::get_if<std::string_view>(&v_)) st.bind(index, std::string(*s));
    else if (const auto* n = std::get_if<std::int64_t>(&v_)) st.bind(index, *n);
    else if (const auto* d = std::get_if<double>(&v_)) st.bind(index, *d);
    else st.bind(index);
  }

 private:
  std::variant<std::monostate, std::string_view, std::int64_t, double> v_;
};

// NULL for the empty text.
inline SqlArg textOrNull(std::string_view s) {
  if (s.empty()) return std::monostate{};
  return s;
}

inline void bindAll(SQLite::Statement& st, std::initializer_list<SqlArg> args) {
  int i = 1;
  for (const SqlArg& a : args) a.bindTo(st, i++);
}

inline void bindAll(SQLite::Statement& st, const std::vector<SqlArg>& args) {
  int i = 1;
  for (const SqlArg& a : args) a.bindTo(st, i++);
}

}  // namespace livanto
