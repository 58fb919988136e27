#pragma once
// What several benchmarks share: their way out.
#include <cstdio>
#include <string>

namespace livanto::bench {

// Prints "bench: <what>" on stderr; the exit code of a failed benchmark.
inline int die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  return 1;
}

}  // namespace livanto::bench
