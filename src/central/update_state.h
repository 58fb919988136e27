#pragma once
// The process-wide update information of the last heartbeat that carried one, and
// the one gate it drives: while an update is mandatory (`Required`) the agent
// stops moving data into and out of the ERP. Empty and not blocked at every start;
// nothing but Set changes it, and it is never cleared. Safe from any thread: one
// read-write lock guards the value and the known flag together, so a reader never
// sees half of an update.
#include <cstdint>
#include <shared_mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace livanto {

class UpdateState {
 public:
  // Field order and keys as the heartbeat reply carries them.
  struct Info {
    std::string Current;           // "current", kept as is
    std::string Latest;            // "latest", the version an update installs
    std::string Min;               // "min", the lowest accepted version
    std::string Enforce;           // "enforce", kept as is
    bool Available = false;        // "available"
    bool Required = false;         // "required": the block
    bool AutoUpdateEnabled = false;  // "auto_update_enabled"
    std::string DownloadURL;       // "download_url"
    std::string SHA256;            // "sha256"
    std::int64_t SizeBytes = 0;    // "size_bytes", kept as is
    bool operator==(const Info&) const = default;
  };

  struct View {
    Info info;
    bool known = false;
  };

  // Replaces the whole value (a field absent from `info` is cleared) and marks it
  // known; true exactly when this call starts a block (Required false -> true).
  bool Set(const Info& info);
  View Snapshot() const;
  // Whether an update is mandatory; false while nothing is known.
  bool Blocked() const;

 private:
  mutable std::shared_mutex mu_;
  Info info_;
  bool known_ = false;
};

// The heartbeat's update object; missing keys read as empty, false or 0.
void from_json(const nlohmann::json& j, UpdateState::Info& info);
void to_json(nlohmann::json& j, const UpdateState::Info& info);

}  // namespace livanto
