#pragma once
// The one way the agent turns a JSON value into text that leaves the process:
// HTTP answers, WebSocket frames, the log stream, calls to the central service
// and the files it writes. Texts reach these values from outside (an ERP error
// message in Latin-1, a name cut inside a multi-byte character); a byte sequence
// that is not valid UTF-8 is written as U+FFFD instead of throwing, so one bad
// text never ends an answer, an event or a push. Compact form, non-ASCII
// characters as they are. Safe from any thread.
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace livanto {

std::string toJsonText(const nlohmann::json& value);
// The same for a value whose keys keep their insertion order.
std::string toJsonText(const nlohmann::ordered_json& value);

// One JSON string literal of `text`, quotes included, replaced the same way.
std::string toJsonString(std::string_view text);

}  // namespace livanto
