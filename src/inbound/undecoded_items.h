#pragma once
// The items of one batch reply that could not be decoded, told in one log line
// when the batch is done: how many of how many, and the reasons of the first
// few. Each such item still gets its own error result and acknowledgement; a
// reply of thousands of bad items costs the log one line, not one per item.
// A value of one worker's cycle: one thread.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace livanto::inbound {

class PullerLog;

class UndecodedItems {
 public:
  // Reasons shown in the line; the rest are counted.
  static constexpr std::size_t kShown = 3;

  // `noun` names the items in the line ("pedido(s)"), `key` the id of each
  // shown reason ("order").
  UndecodedItems(std::string_view noun, std::string_view key) : noun_(noun), key_(key) {}

  void add(std::string_view id, const Error& why);

  // At error level, when any item failed:
  // "decode: <n> de <total> <noun> ilegíveis[ (batch=<id>)]: <key>=<id> err=<why>; ... (e mais <m>)".
  void log(const PullerLog& log, std::size_t total, std::string_view batchID = {}) const;

 private:
  std::string noun_, key_;
  std::vector<std::string> shown_;  // each already cut as a log value
  std::size_t count_ = 0;
};

}  // namespace livanto::inbound
