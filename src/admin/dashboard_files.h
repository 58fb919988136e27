#pragma once
// The web dashboard's files. In mode "desktop" every GET that no /api/v1 route
// matches is answered from a file source: the files the build stored in the
// executable, or, when that table is empty, the folder `internal/api/dist` below
// the working folder (read at each request, so its files may change meanwhile).
//
// The handler never serves outside its file set: a name with an empty, "." or ".."
// element, a backslash or a NUL byte (after percent-decoding, so their encoded
// forms too) does not open, and the disk source refuses a name that resolves,
// through symbolic links, to a place outside its folder. What does not open is
// answered with "index.html", so client-side routes ("/connections") load the app.
//
// Everything here keeps no state beyond the source chosen at start; safe from any
// request thread.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "admin/http.h"

namespace livanto {
class Logger;
}

namespace livanto::admin {

// One file of the stored table: its path below the built folder ("assets/x.js").
struct EmbeddedFile {
  std::string_view path;
  const unsigned char* data;
  std::size_t size;
};

// The table the build generated from web/dist (empty in a build without the
// dashboard). Defined in the generated source.
std::span<const EmbeddedFile> embeddedDashboardFiles();

class DashboardFiles {
 public:
  virtual ~DashboardFiles() = default;
  // The whole content of the file `name` (relative, "/"-separated, already checked
  // by safeFileName); nullopt when it does not exist, is a folder or cannot be read.
  virtual std::optional<std::string> read(const std::string& name) const = 0;
};

class EmbeddedDashboardFiles : public DashboardFiles {
 public:
  explicit EmbeddedDashboardFiles(std::span<const EmbeddedFile> table) : table_(table) {}
  std::optional<std::string> read(const std::string& name) const override;

 private:
  std::span<const EmbeddedFile> table_;
};

class DiskDashboardFiles : public DashboardFiles {
 public:
  explicit DiskDashboardFiles(std::string root) : root_(std::move(root)) {}
  std::optional<std::string> read(const std::string& name) const override;

 private:
  std::string root_;
};

inline constexpr std::string_view kDashboardDiskFolder = "internal/api/dist";

// The source choice made once at start: the stored table when it has an entry
// (logs "Serving frontend from embed"), else the disk folder (logs the warning
// "Embed vazio, usando filesystem").
std::unique_ptr<DashboardFiles> chooseDashboardFiles(Logger& logger, std::span<const EmbeddedFile> table,
                                                     std::string diskFolder = std::string(kDashboardDiskFolder));

// The content type of a file name, by its first matching suffix.
std::string_view dashboardContentType(std::string_view name);

// Whether a relative name may be opened at all (see the class comment).
bool safeFileName(std::string_view name);

// The dashboard file handler for one GET request.
http::Response serveDashboardFile(const DashboardFiles& files, const http::Request& req);

// GET /api/v1/dashboard and GET /api/v1/nav: the files dashboard.html and nav.html
// of the disk folder below the working folder (never the stored table), with
// Last-Modified and If-Modified-Since; 404 {"message":"Not Found"} without them.
void registerDashboardRoutes(http::Router& router, std::string diskFolder = std::string(kDashboardDiskFolder));

// In mode "desktop": the catch-all GET after the route table, answered from `files`.
void registerDashboardFallback(http::Router& router, std::shared_ptr<const DashboardFiles> files);

}  // namespace livanto::admin
