/*
 * Makes random UUID text from a generator that each thread keeps between calls.
 */
#include "base/uuid.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace livanto {

std::string newUUID() {
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

}  // namespace livanto
