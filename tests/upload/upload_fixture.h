#pragma once
// A fresh SQLite store in its own temporary folder and a quiet logger whose ring
// the tests read.
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "host/logger.h"
#include "host/store.h"
#include "support/temp_dir.h"

namespace livanto::testing {

struct TempStore {
  TempDir dir;
  std::ostringstream out, err;
  std::unique_ptr<Logger> logger;
  std::unique_ptr<Store> store;

  TempStore() {
    logger = std::make_unique<Logger>("", 0, Logger::Options{.out = &out, .err = &err});
    auto s = Store::Open(dir.file("merivo.db"));
    if (!s) throw std::runtime_error(s.error().message);
    store = std::move(*s);
  }

  void exec(const std::string& sql) {
    Lease l = store->lease();
    l.db().exec(sql);
  }
  long long scalar(const std::string& sql) {
    Lease l = store->lease();
    return l.db().execAndGet(sql).getInt64();
  }
  bool logged(std::string_view level, std::string_view text) const {
    for (const auto& e : logger->Snapshot())
      if (e.level == level && e.msg.find(text) != std::string::npos) return true;
    return false;
  }
};

}  // namespace livanto::testing
