#pragma once
// The executable swap of the update applier. A try writes the source into a
// temporary file in the target's folder, keeps the current target as
// "<target>.old" and renames the new file over the target, so the target path
// always holds a whole executable: the old one or the new one, never a torn copy.
#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"

namespace livanto {

class Logger;

struct ReplaceOptions {
  int attempts = 30;
  std::chrono::milliseconds delay{1000};
  std::function<void(std::chrono::milliseconds)> sleep;  // default: this_thread::sleep_for
};

// Up to `attempts` tries, `delay` apart (also after the last failure). Logs
// "[Updater/apply] binário substituído (<target>)" on success; fails with
// "não foi possível substituir o binário após retries: <last error>".
Result<> ReplaceBinary(Logger& logger, const std::string& target, const std::string& source);
Result<> ReplaceBinary(Logger& logger, const std::string& target, const std::string& source,
                       const ReplaceOptions& opts);

}  // namespace livanto
