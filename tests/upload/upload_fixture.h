#pragma once
// A real store with the full start-up schema (tests/support) plus the helpers the
// upload tests share: raw statements, one-number queries, and a look for a logged
// line by level and text.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/logger.h"
#include "store/store.h"
#include "support/temp_store.h"

namespace livanto::testing {

struct TempStore {
  TempStore() = default;
  explicit TempStore(const std::filesystem::path& parent) : base(parent) {}

  testsupport::TempStore base;
  Store* store = &base.store();
  Logger* logger = &base.logger();

  void exec(const std::string& sql) {
    Lease l = store->lease();
    l.db().exec(sql);
  }
  long long scalar(const std::string& sql) {
    Lease l = store->lease();
    return l.db().execAndGet(sql).getInt64();
  }
  // Some entry of this level contains `text`.
  bool logged(std::string_view level, std::string_view text) const {
    for (const auto& e : logger->Snapshot())
      if (e.level == level && e.msg.find(text) != std::string::npos) return true;
    return false;
  }
};

}  // namespace livanto::testing
