#include "central/updater_replace.h"

#include <filesystem>
#include <thread>

#include "base/logger.h"
#include "platform/files.h"

namespace livanto {
namespace {

namespace fs = std::filesystem;

Result<> replaceOnce(const std::string& target, const std::string& source) {
  // The new executable takes the old one's permissions (0755 when there was none).
  auto tmp = platform::stageCopy(source, target, platform::fileMode(target).value_or(0755));
  if (!tmp) return fail(tmp.error());
  const std::string old = target + ".old";
  std::error_code ec;
  if (fs::exists(target, ec)) {
    // A hard link keeps the previous executable while the target name stays in
    // place until the replacement below swaps it in one step.
    fs::remove(old, ec);
    fs::create_hard_link(target, old, ec);
    if (ec) {
      ec.clear();
      fs::copy_file(target, old, fs::copy_options::overwrite_existing, ec);
      if (ec) {
        Error e = errorf("keep {}: {}", old, ec.message());
        fs::remove(*tmp, ec);
        return fail(std::move(e));
      }
    }
  }
  if (auto r = platform::replaceFile(*tmp, target); !r) {
    fs::remove(*tmp, ec);
    return fail(r.error());
  }
  return {};
}

}  // namespace

Result<> ReplaceBinary(Logger& logger, const std::string& target, const std::string& source) {
  return ReplaceBinary(logger, target, source, ReplaceOptions{});
}

Result<> ReplaceBinary(Logger& logger, const std::string& target, const std::string& source,
                       const ReplaceOptions& opts) {
  auto sleep = opts.sleep ? opts.sleep : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  Error last("no attempt made");
  for (int i = 0; i < opts.attempts; ++i) {
    auto r = replaceOnce(target, source);
    if (r) {
      logger.info("[Updater/apply] binário substituído ({})", target);
      return {};
    }
    last = r.error();
    sleep(opts.delay);
  }
  return fail(wrap("não foi possível substituir o binário após retries", last));
}

}  // namespace livanto
