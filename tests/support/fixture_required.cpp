/*
 * Only the exact value "1" makes fixtures required; an unset variable or "true" does not.
 */
#include "support/fixture_required.h"

#include <cstdlib>
#include <string_view>

namespace livanto::testsupport {

bool fixturesRequired() {
  const char* v = std::getenv("LIVANTO_TEST_REQUIRE_FIXTURES");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace livanto::testsupport
