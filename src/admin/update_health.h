#pragma once
// The update keys of GET /api/v1/health: what the last heartbeat said about
// updates (only once one said anything) and the last applied self-update.
#include <functional>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "admin/health.h"
#include "central/update_state.h"
#include "central/updater.h"

namespace livanto::admin {

// Adds "update_available", "update_required", "latest_version", "min_version",
// "download_url" and "auto_update_enabled" when `view` is known, and
// "auto_update_applied" {"from", "to", "at"} when `applied` is given.
void addUpdateKeys(nlohmann::json& answer, const UpdateState::View& view, const std::optional<Applied>& applied);

// The applied record is read from the updater once, when the source is made: it is
// written only at start (ConfirmApplied, before the routes exist), and health,
// answered on the listener's I/O thread, must not touch the disk per request.
class UpdateHealth : public HealthSource {
 public:
  UpdateHealth(const UpdateState& state, const Updater& updater) : state_(state), applied_(updater.LastApplied()) {}
  void addTo(nlohmann::json& answer) override;

 private:
  const UpdateState& state_;
  const std::optional<Applied> applied_;
};

}  // namespace livanto::admin
