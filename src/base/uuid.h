#pragma once
// Random (version 4) UUIDs in their 36-character lower-case text form.
#include <string>

namespace livanto {

// Safe from any thread (one generator per thread).
std::string newUUID();

}  // namespace livanto
