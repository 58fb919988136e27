#pragma once
// Positional binding of a mixed list of texts, integers and NULLs to a statement,
// for the upload subsystem's own tables. Texts are bound as TEXT (never as blobs,
// which would compare unequal to text literals).
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include <SQLiteCpp/Statement.h>

#include "store/store.h"  // textCol, intCol

namespace livanto {

using SqlArg = std::variant<std::monostate, std::string_view, std::int64_t>;

// NULL for the empty text.
inline SqlArg textOrNull(std::string_view s) {
  if (s.empty()) return std::monostate{};
  return s;
}

inline void bindAll(SQLite::Statement& st, std::initializer_list<SqlArg> args) {
  int i = 1;
  for (const SqlArg& a : args) {
    if (const auto* s = std::get_if<std::string_view>(&a)) {
      st.bind(i, std::string(*s));
    } else if (const auto* n = std::get_if<std::int64_t>(&a)) {
      st.bind(i, *n);
    } else {
      st.bind(i);
    }
    ++i;
  }
}

}  // namespace livanto
