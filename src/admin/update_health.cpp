/*
 * Copies the current update state and the applied record kept since construction into the caller's
 * health JSON.
 */
#include "admin/update_health.h"

#include <nlohmann/json.hpp>

namespace livanto::admin {

void addUpdateKeys(nlohmann::json& answer, const UpdateState::View& view, const std::optional<Applied>& applied) {
  if (view.known) {
    const auto& i = view.info;
    answer["update_available"] = i.Available;
    answer["update_required"] = i.Required;
    answer["latest_version"] = i.Latest;
    answer["min_version"] = i.Min;
    answer["download_url"] = i.DownloadURL;
    answer["auto_update_enabled"] = i.AutoUpdateEnabled;
  }
  // Does not depend on view.known, so an applied update shows even before a heartbeat has
  // reported.
  if (applied) answer["auto_update_applied"] = *applied;
}

void UpdateHealth::addTo(nlohmann::json& answer) {
  try {
    // Writes straight into answer: keys set before an exception stay there.
    addUpdateKeys(answer, state_.Snapshot(), applied_);
  } catch (const std::exception&) {
    // Health never fails because one source could not answer.
  }
}

}  // namespace livanto::admin
