/*
 * Answers GET requests for the dashboard's pages and assets. serveDashboardFile maps the path to a
 * name, safeFileName vets it, the DashboardFiles source opens it, and fileAnswer picks plain or
 * gzip, sets the tag and cache headers, and may answer 304. A name that does not open ends at the
 * index. The two fixed routes go through serveDiskFile instead, which works by modification date
 * rather than tags and does not compress. Disk files are read anew for each request.
 */
#include "admin/dashboard_files.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include <fmt/format.h>
#include <zlib.h>

#include "base/logger.h"
#include "base/text.h"

namespace livanto::admin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIndex = "index.html";
constexpr std::string_view kHashedFolder = "assets/";
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
constexpr std::string_view kRevalidate = "no-cache";
// Smaller text files gain too little from compression to pay for it at each request.
constexpr std::size_t kMinCompressedBytes = 256;

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The whole regular file at `p`; nullopt for a folder, a missing or unreadable file.
std::optional<std::string> readRegular(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

// True when `p` lies inside `root` (both canonical), element by element.
bool inside(const fs::path& root, const fs::path& p) {
  // Comparing elements, not characters, keeps a sibling out: with root /srv/dist, the path
  // /srv/dist-old/x shares the text prefix but differs at the element dist-old. The root itself
  // counts as inside.
  auto r = root.begin(), i = p.begin();
  for (; r != root.end(); ++r, ++i) {
    if (i == p.end() || *r != *i) return false;
  }
  return true;
}

// Gives "Thu, 01 Jan 1970 00:00:00 GMT" for 0. %a and %b follow the process's LC_TIME, so the
// names are English only while that locale's are.
std::string httpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::array<char, 64> buf{};
  std::size_t n = std::strftime(buf.data(), buf.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf.data(), n);
}

// An empty string (no header) or text after GMT gives nullopt, and the caller then answers in
// full. timegm takes the fields as UTC; mktime would shift them by the local zone.
std::optional<std::time_t> parseHttpDate(const std::string& s) {
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  return timegm(&tm);
}

// A strong tag of `data`: 64 bits of FNV-1a, in hex, quoted.
std::string contentTag(std::string_view data) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : data) h = (h ^ c) * 1099511628211ull;
  return fmt::format("\"{:016x}\"", h);
}

// The gzip form's own tag: the bytes' tag with "-gz" inside the quotes.
std::string gzipTag(std::string_view tag) {
  // The tag "ab" becomes "ab-gz", quotes included. The two forms need different tags because a
  // strong tag promises identical bytes.
  if (tag.size() < 2 || tag.back() != '"') return std::string(tag) + "-gz";
  return std::string(tag.substr(0, tag.size() - 1)) + "-gz\"";
}

// `data` in gzip (level 6: the cost of one request); nullopt when zlib fails.
std::optional<std::string> gzipText(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  // deflateBound gives room for the worst case, so a single deflate with Z_FINISH can end the
  // stream; total_out then cuts the string to the bytes written.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// The types worth compressing: the text ones.
bool isText(std::string_view name) {
  const std::string_view type = dashboardContentType(name);
  return type.starts_with("text/") || type == "application/javascript" || type == "application/json" ||
         type == "image/svg+xml" || type == "application/manifest+json";
}

std::string_view lowerTrimmed(std::string_view s, std::string& buf) {
  buf = asciiLower(trimBlanks(s));
  return buf;
}

// The answer of a file that opened: its form for this client, its tag, how long it
// may be kept, and 304 when the client holds it already.
http::Response fileAnswer(DashboardFile f, std::string type, bool gzipAccepted, bool hashed,
                          const http::Request& req) {
  std::optional<std::string> compressed;
  // Compression comes before the tag check because the tag depends on its outcome: if zlib fails,
  // the plain bytes go out under the plain tag.
  if (!f.gzipped && gzipAccepted && f.compressible) compressed = gzipText(f.data);
  const bool gzipOut = f.gzipped || compressed.has_value();
  const std::string tag = gzipOut ? gzipTag(f.etag) : f.etag;
  http::Response r;
  if (etagMatches(req.header("If-None-Match"), tag)) {
    r.status = 304;
  } else {
    r = http::Response::text(200, compressed ? std::move(*compressed) : std::move(f.data), std::move(type));
    if (gzipOut) r.setHeader("Content-Encoding", "gzip");
  }
  // These go on the 304 as well, so the client's kept copy gets the same tag, lifetime and Vary as
  // a full answer gives.
  r.setHeader("ETag", tag);
  r.setHeader("Cache-Control", std::string(hashed ? kImmutable : kRevalidate));
  r.setHeader("Vary", "Accept-Encoding");
  return r;
}

// The framework's file answer for routes 46-47.
http::Response serveDiskFile(const std::string& path, const http::Request& req) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return http::Response::message(404, "Not Found");
  // The time is taken before the bytes. If the file changes in between, new bytes go out under the
  // older date and can still be fetched again; the other order could pin old bytes under a new
  // date.
  const auto written = fs::last_write_time(path, ec);
  if (ec) return http::Response::message(404, "Not Found");
  auto data = readRegular(path);
  if (!data) return http::Response::message(404, "Not Found");
  // Whole seconds, as the header carries them.
  const std::time_t mtime = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(written)));
  std::string modified = httpDate(mtime);
  // A file written at 12:00:05.7 has mtime 12:00:05: a client sending back 12:00:05 gets 304, one
  // sending 12:00:04 gets the bytes.
  if (auto since = parseHttpDate(req.header("If-Modified-Since")); since && mtime <= *since) {
    http::Response r;
    r.status = 304;
    r.setHeader("Last-Modified", modified);
    return r;
  }
  std::string type(dashboardContentType(path));
  if (type == "text/html") type = "text/html; charset=utf-8";
  http::Response r = http::Response::text(200, std::move(*data), type);
  r.setHeader("Last-Modified", modified);
  return r;
}

}  // namespace

std::optional<std::string> DashboardFiles::read(const std::string& name) const {
  auto f = open(name, false);
  if (!f) return std::nullopt;
  return std::move(f->data);
}

std::optional<DashboardFile> EmbeddedDashboardFiles::open(const std::string& name, bool gzipAccepted) const {
  for (const auto& f : table_) {
    if (f.path != name) continue;
    const std::string_view plain(reinterpret_cast<const char*>(f.data), f.size);
    DashboardFile out;
    // The tag is that of the plain bytes even when the gzip form goes out; fileAnswer derives the
    // gzip tag from it. `compressible` stays false, so a file stored without a gzip form is sent
    // plain.
    out.etag = f.etag.empty() ? contentTag(plain) : std::string(f.etag);
    out.gzipped = gzipAccepted && f.gzip != nullptr;
    out.data = out.gzipped ? std::string(reinterpret_cast<const char*>(f.gzip), f.gzipSize) : std::string(plain);
    return out;
  }
  return std::nullopt;
}

std::optional<DashboardFile> DiskDashboardFiles::open(const std::string& name, bool) const {
  std::error_code ec;
  // Resolved at each call, so the folder may appear after start. canonical needs an existing path,
  // so a missing folder or file ends as nullopt.
  fs::path root = fs::canonical(root_, ec);
  if (ec) return std::nullopt;
  fs::path target = fs::canonical(root / name, ec);
  // The check works on resolved paths: a link that leads out of the folder is refused, one that
  // stays inside opens.
  if (ec || !inside(root, target)) return std::nullopt;
  auto data = readRegular(target);
  if (!data) return std::nullopt;
  DashboardFile out;
  out.etag = contentTag(*data);
  out.compressible = isText(name) && data->size() >= kMinCompressedBytes;
  out.data = std::move(*data);
  return out;
}

// Only emptiness decides: a file absent from a filled table is not looked for on disk. The table
// is held as a span, not copied, so its storage must outlive the returned source.
std::unique_ptr<DashboardFiles> chooseDashboardFiles(Logger& logger, std::span<const EmbeddedFile> table,
                                                     std::string diskFolder) {
  if (table.empty()) {
    logger.warn("Embed vazio, usando filesystem");
    return std::make_unique<DiskDashboardFiles>(std::move(diskFolder));
  }
  logger.info("Serving frontend from embed");
  return std::make_unique<EmbeddedDashboardFiles>(table);
}

std::string_view dashboardContentType(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTypes = {{
      {".html", "text/html"},
      {".js", "application/javascript"},
      {".mjs", "application/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".webmanifest", "application/manifest+json"},
  }};
  for (const auto& [suffix, type] : kTypes) {
    if (endsWith(name, suffix)) return type;
  }
  return "application/octet-stream";
}

bool safeFileName(std::string_view name) {
  if (name.empty()) return false;
  std::size_t start = 0;
  // Each turn checks one element between slashes. A leading, trailing or doubled slash gives an
  // empty element, so "/x", "x/" and "a//b" are refused.
  while (true) {
    std::size_t slash = name.find('/', start);
    std::string_view elem = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (elem.find('\\') != std::string_view::npos || elem.find('\0') != std::string_view::npos) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool acceptsGzip(std::string_view header) {
  // Unset and refused are kept apart, so gzip named outright wins over "*" wherever it stands:
  // "gzip;q=0, *" gives false, "br, *;q=0.5" gives true, an empty header false.
  std::optional<bool> gzip, any;
  std::string buf;
  while (!header.empty()) {
    const std::size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    const std::size_t semi = item.find(';');
    const std::string coding(lowerTrimmed(item.substr(0, semi), buf));
    bool wanted = true;
    if (semi != std::string_view::npos) {
      const std::string params(lowerTrimmed(item.substr(semi + 1), buf));
      // "q=0", "q=0.0", "q=0.000": refused; any other weight takes it.
      if (params.starts_with("q=")) wanted = params.find_first_not_of("0.", 2) != std::string::npos;
    }
    if (coding == "gzip" || coding == "x-gzip") gzip = wanted;
    else if (coding == "*") any = wanted;
  }
  return gzip.value_or(any.value_or(false));
}

bool etagMatches(std::string_view header, std::string_view etag) {
  // Dropping W/ from both sides makes this the weak comparison If-None-Match calls for. The header
  // is split at commas, so `etag` must not contain one.
  auto opaque = [](std::string_view t) {
    t = trimBlanks(t);
    if (t.starts_with("W/")) t.remove_prefix(2);
    return t;
  };
  if (trimBlanks(header) == "*") return true;
  while (!header.empty()) {
    const std::size_t comma = header.find(',');
    const std::string_view tag = opaque(header.substr(0, comma));
    if (!tag.empty() && tag == opaque(etag)) return true;
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
  }
  return false;
}

http::Response serveDashboardFile(const DashboardFiles& files, const http::Request& req) {
  std::string path = req.path;
  // An unknown API path must not fall through to the index, or an API client would get HTML with
  // status 200.
  if (path.size() >= 5 && path.starts_with("/api/")) {
    http::Response r;
    r.status = 404;
    return r;
  }
  if (path == "/") path = "/nav.html";
  else if (path == "/app" || path == "/app/") path = "/index.html";
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  std::string name = path.substr(1);

  const bool gzipAccepted = acceptsGzip(req.header("Accept-Encoding"));
  if (safeFileName(name)) {
    if (auto f = files.open(name, gzipAccepted)) {
      std::string type(dashboardContentType(name));
      return fileAnswer(std::move(*f), std::move(type), gzipAccepted, name.starts_with(kHashedFolder), req);
    }
  }
  // Whatever the path asked for, the index is never kept: it names the current files.
  if (auto index = files.open(std::string(kIndex), gzipAccepted)) {
    // `hashed` is false even when the request named assets/: the index sent in place of a vanished
    // asset must not be kept for a year under that name.
    return fileAnswer(std::move(*index), "text/html; charset=UTF-8", gzipAccepted, false, req);
  }
  return http::Response::text(404, "index.html not found");
}

void registerDashboardRoutes(http::Router& router, std::string diskFolder) {
  const std::string dashboard = (fs::path(diskFolder) / "dashboard.html").string();
  const std::string nav = (fs::path(diskFolder) / "nav.html").string();
  router.get("/api/v1/dashboard", [dashboard](http::Request& r) { return serveDiskFile(dashboard, r); });
  router.get("/api/v1/nav", [nav](http::Request& r) { return serveDiskFile(nav, r); });
}

void registerDashboardFallback(http::Router& router, std::shared_ptr<const DashboardFiles> files) {
  // The captured pointer keeps the source alive as long as the handler. Only GET is registered,
  // and the router lets HEAD fall back to GET for routes, not for fallbacks.
  router.fallback("GET", [files = std::move(files)](http::Request& r) { return serveDashboardFile(*files, r); });
}

}  // namespace livanto::admin
