#pragma once
// The build's version: the project version of CMakeLists.txt, handed to every
// translation unit as LIVANTO_VERSION. Sent as X-Worker-Version and in the
// heartbeat, shown by health, compared by the self-updater.
#include <string_view>

namespace livanto {

inline constexpr std::string_view kBuildVersion = LIVANTO_VERSION;

}  // namespace livanto
