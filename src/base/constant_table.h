#pragma once
// Fixed lookup tables of the code (ERP enumeration names, setting keys): one
// constexpr array of {key, value} pairs, seen through a span. Such a table is
// constant-initialised and has nothing to destroy, so any thread may read it for
// as long as the process exists, even while the process is ending. Lookup is
// linear and exact (case-sensitive): the tables are small.
#include <span>
#include <string_view>

namespace livanto {

template <class V>
struct Code {
  std::string_view key;
  V value;
};

template <class V>
using CodeTable = std::span<const Code<V>>;

// The value under `key`, or nullptr.
template <class V>
constexpr const V* findCode(CodeTable<V> table, std::string_view key) {
  for (const auto& c : table)
    if (c.key == key) return &c.value;
  return nullptr;
}

}  // namespace livanto
