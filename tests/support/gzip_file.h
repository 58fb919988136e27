#pragma once
// The whole text of a gzip file, for tests of the error log's compressed backups;
// empty when it cannot be opened.
#include <filesystem>
#include <string>

#include <zlib.h>

namespace livanto::testing {

inline std::string gunzip(const std::filesystem::path& p) {
  gzFile f = gzopen(p.c_str(), "rb");
  if (!f) return {};
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(f);
  return out;
}

}  // namespace livanto::testing
