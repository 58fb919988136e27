#pragma once
// The self-updater: downloads the new executable that the central service
// announces into the stage folder `.update` beside the running executable,
// checks its size and SHA-256, leaves a marker of the pending update and starts a
// copy of it as a detached applier (`--apply-update`), which stops the service,
// swaps the executable (ReplaceBinary) and starts the service again. The next
// start of the new version turns the marker into the record that health shows.
//
// This is code the agent will run, so it is fetched only over https (plain http
// only from a loopback address, every redirect hop checked the same way), must
// have the announced size when one is given, and is kept private: the stage
// folder and the staged executables are 0700, the markers 0600.
//
// On systemd the applier is started with setsid and survives the stop of the
// service because the service unit uses KillMode=process (see
// platform::SystemdService), so stopping the unit ends only the agent itself.
//
// One update runs at a time per process, on a thread the updater owns:
// TriggerAsync is safe from any thread. Destroying the updater cancels a download
// in progress and joins that thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time_util.h"
#include "central/update_state.h"

namespace livanto {

class HttpClient;
class Logger;

// One update job.
struct UpdateSpec {
  std::string DownloadURL;
  std::string SHA256;   // hexadecimal, any letter case
  std::string Version;  // the version it installs
  std::int64_t SizeBytes = 0;  // > 0: the download must have exactly this size
};

// The marker record: {"from", "to", "at"} ("at" left out when empty).
struct Applied {
  std::string From;
  std::string To;
  std::string At;  // RFC 3339 local time with offset
  bool operator==(const Applied&) const = default;
};
void to_json(nlohmann::json& j, const Applied& a);
void from_json(const nlohmann::json& j, Applied& a);

struct UpdaterDeps {
  Logger& logger;
  const HttpClient& http;
  // The running executable's path; default platform::executablePath().
  std::function<std::optional<std::string>()> executablePath;
  // Starts argv[0] detached in a session of its own; default platform::startDetached.
  std::function<Result<int>(const std::vector<std::string>& argv, const std::string& workDir)> startDetached;
  std::string buildVersion;  // default kBuildVersion
  std::function<SysTime()> now;  // default system clock
};

class Updater {
 public:
  static constexpr int kMaxRedirects = 10;

  explicit Updater(UpdaterDeps deps);
  // Cancels a running update (its download ends within about a second) and
  // joins it.
  ~Updater();

  // Returns at once. Ignored while an update runs or after one succeeded (until
  // the process ends); a failed run logs "[Updater] auto-update falhou: <why>"
  // and lets the next trigger try again.
  void TriggerAsync(const UpdateSpec& spec);
  // Joins the triggered run, if any (tests, shutdown).
  void waitIdle();

  Result<> run(const UpdateSpec& spec);
  // GET `url` into `dest` through `dest`.part, following checked redirects;
  // `expectedSize` > 0 demands exactly that many bytes. Leaves no .part behind.
  Result<> download(const std::string& url, const std::string& dest, std::int64_t expectedSize);
  static Result<std::string> sha256File(const std::string& path);
  // Copies over `dest` (created or truncated) with the mode of a staged executable.
  static Result<> copyFile(const std::string& source, const std::string& dest);

  Result<std::string> stageDirPath() const;
  Result<> MarkPending(const std::string& from, const std::string& to);
  // At start: the applied record when the pending marker names `runningVersion`.
  std::optional<Applied> ConfirmApplied(const std::string& runningVersion);
  std::optional<Applied> LastApplied() const;

  // The download URL rule: https, or http to a loopback host.
  static Result<> checkDownloadURL(const std::string& url);

 private:
  Result<std::string> resolvedExecutable() const;

  UpdaterDeps d_;
  std::atomic<bool> busy_{false};
  std::stop_source stop_;  // cancels the download at destruction
  std::mutex runMu_;
  std::jthread worker_;    // under runMu_: the triggered run
};

// The Server's maybeAutoUpdate: when the central service allows automatic updates
// and one is available with a download URL, asks the updater for `Latest`.
void maybeAutoUpdate(Updater& updater, const UpdateState::Info& info);

// Assembly step 2: confirms a just-applied update of `runningVersion` and logs
// "[Update] auto-update aplicado com sucesso: <from> → <to>" when there was one.
void confirmAppliedAtStart(Updater& updater, Logger& logger, const std::string& runningVersion);

// The update request of the admin API (POST /api/v1/update/apply) asks for the
// same job: `Latest` from `DownloadURL` with `SHA256` and `SizeBytes`.
UpdateSpec specFor(const UpdateState::Info& info);

}  // namespace livanto
