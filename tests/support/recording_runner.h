#pragma once
// A command runner for the service layer that runs nothing: it records every
// command line and answers from a script (per joined command line, in order; an
// unscripted command exits 0 with no output, and "is-active" answers "inactive").
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/service.h"

namespace livanto::testing {

class RecordingRunner : public platform::CommandRunner {
 public:
  Result<platform::CommandOutput> run(const std::vector<std::string>& argv) override {
    std::lock_guard lk(mu_);
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    calls_.push_back(line);
    auto it = script_.find(line);
    if (it != script_.end() && !it->second.empty()) {
      auto r = it->second.front();
      if (it->second.size() > 1) it->second.pop_front();  // the last answer repeats
      return r;
    }
    if (argv.size() >= 2 && argv[1] == "is-active") return platform::CommandOutput{3, "inactive\n"};
    return platform::CommandOutput{0, ""};
  }

  // Answers for one command line, given in turn; the last one repeats.
  void script(const std::string& line, std::vector<platform::CommandOutput> replies) {
    std::lock_guard lk(mu_);
    script_[line] = std::deque<platform::CommandOutput>(replies.begin(), replies.end());
  }

  std::vector<std::string> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::map<std::string, std::deque<platform::CommandOutput>> script_;
};

}  // namespace livanto::testing
