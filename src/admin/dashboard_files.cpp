#include "admin/dashboard_files.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include "base/logger.h"

namespace livanto::admin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIndex = "index.html";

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
  auto r = root.begin(), i = p.begin();
  for (; r != root.end(); ++r, ++i) {
    if (i == p.end() || *r != *i) return false;
  }
  return true;
}

std::string httpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::array<char, 64> buf{};
  std::size_t n = std::strftime(buf.data(), buf.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf.data(), n);
}

std::optional<std::time_t> parseHttpDate(const std::string& s) {
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  return timegm(&tm);
}

// The framework's file answer for routes 46-47.
http::Response serveDiskFile(const std::string& path, const http::Request& req) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return http::Response::message(404, "Not Found");
  const auto written = fs::last_write_time(path, ec);
  if (ec) return http::Response::message(404, "Not Found");
  auto data = readRegular(path);
  if (!data) return http::Response::message(404, "Not Found");
  // Whole seconds, as the header carries them.
  const std::time_t mtime = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(written)));
  std::string modified = httpDate(mtime);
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

std::optional<std::string> EmbeddedDashboardFiles::read(const std::string& name) const {
  for (const auto& f : table_) {
    if (f.path == name) return std::string(reinterpret_cast<const char*>(f.data), f.size);
  }
  return std::nullopt;
}

std::optional<std::string> DiskDashboardFiles::read(const std::string& name) const {
  std::error_code ec;
  fs::path root = fs::canonical(root_, ec);
  if (ec) return std::nullopt;
  fs::path target = fs::canonical(root / name, ec);
  if (ec || !inside(root, target)) return std::nullopt;
  return readRegular(target);
}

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
  while (true) {
    std::size_t slash = name.find('/', start);
    std::string_view elem = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (elem.find('\\') != std::string_view::npos || elem.find('\0') != std::string_view::npos) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

http::Response serveDashboardFile(const DashboardFiles& files, const http::Request& req) {
  std::string path = req.path;
  if (path.size() >= 5 && path.starts_with("/api/")) {
    http::Response r;
    r.status = 404;
    return r;
  }
  if (path == "/") path = "/nav.html";
  else if (path == "/app" || path == "/app/") path = "/index.html";
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  std::string name = path.substr(1);

  if (safeFileName(name)) {
    if (auto data = files.read(name)) {
      return http::Response::text(200, std::move(*data), std::string(dashboardContentType(name)));
    }
  }
  if (auto index = files.read(std::string(kIndex))) {
    return http::Response::text(200, std::move(*index), "text/html; charset=UTF-8");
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
  router.fallback("GET", [files = std::move(files)](http::Request& r) { return serveDashboardFile(*files, r); });
}

}  // namespace livanto::admin
