#pragma once
// Gzip read back in tests: the whole text of a gzip file (the error log's
// compressed backups), or of gzip bytes in memory (an answer sent with
// Content-Encoding gzip). Empty when it cannot be read; `ok` says whether the
// bytes were one whole gzip stream.
#include <filesystem>
#include <string>
#include <string_view>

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

inline std::string gunzipBytes(std::string_view in, bool* ok = nullptr) {
  z_stream z{};
  if (ok) *ok = false;
  if (inflateInit2(&z, 15 + 16) != Z_OK) return {};
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  if (ok) *ok = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return out;
}

}  // namespace livanto::testing
