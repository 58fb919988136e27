#pragma once
// How one component tells of failures of the local store itself (errors of kind
// kErrStoreUnavailable: a full disk, an I/O error): not a line per row or per
// try, which a full disk under a load turns into a flood, but at most one line a
// minute, each with the failures and the rows they hit since the line before;
// the first failure after a quiet minute is told at once. The first write that
// goes through after a told failure is told once too (and counts as a line), so
// a store that keeps failing and recovering costs two lines a minute at most.
// Nothing here retries: the component's own next pass does, so the work resumes
// by itself when the store takes writes again.
//
// Threads: safe from any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"

namespace livanto {

class Logger;

class StoreFaultLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kEvery{60};

  // `component` is the tag of the lines ("[<component>] ..."); `now` defaults to
  // the steady clock.
  StoreFaultLog(Logger& log, std::string component, Clock now = {});

  // A failure of the store that kept `rows` rows from being written or read.
  // Logged at error level when the last line is a minute old or more (or there
  // is none); otherwise counted for the next line.
  void failed(const Error& e, std::int64_t rows = 0);
  // Rows a failure of the store cost, counted where they are known (a reader's
  // call, whose caller reports the failure itself); they go with the next line.
  void addRows(std::int64_t rows);
  // A write went through: after a told failure, one info line says so, with
  // what the lines before had not told yet.
  void recovered();
  // Between a failure and the next recovered().
  bool failing() const;

 private:
  Logger& log_;
  const std::string component_;
  Clock now_;
  mutable std::mutex mu_;
  bool failing_ = false;
  bool told_ = false;  // a failure line since the last line of recovery
  std::optional<std::chrono::steady_clock::time_point> lastLine_;
  std::int64_t failures_ = 0;  // not told yet
  std::int64_t rows_ = 0;      // not told yet
};

}  // namespace livanto
