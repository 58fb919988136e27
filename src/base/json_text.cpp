/*
 * Each overload dumps its value in one call with the replace handler, and the string form wraps
 * its text in a JSON value first, so escaping follows the same path.
 */
#include "base/json_text.h"

#include <nlohmann/json.hpp>

namespace livanto {

std::string toJsonText(const nlohmann::json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

std::string toJsonText(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string toJsonString(std::string_view text) { return toJsonText(nlohmann::json(std::string(text))); }

}  // namespace livanto
