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
// How a file goes out: compressed (Content-Encoding gzip) to a client whose
// Accept-Encoding takes gzip, as it is to any other, with `Vary: Accept-Encoding`
// either way. The stored table holds the gzip form the build made; files of the
// disk folder are compressed at each request when their type is text. Every file
// has an entity tag (ETag; the gzip form its own), and a request whose
// If-None-Match names it is answered 304 without a body. The build's hashed files
// (under "assets/", whose names change with their content) may be kept a year
// (`Cache-Control: public, max-age=31536000, immutable`); everything else,
// index.html and the service worker above all, is asked again each time
// (`no-cache`, which the ETag makes cheap).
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

// One file of the stored table: its path below the built folder ("assets/x.js"),
// its bytes, its gzip form (none when that was not smaller) and its entity tag
// (quoted; computed from the bytes when the table gives none).
struct EmbeddedFile {
  std::string_view path;
  const unsigned char* data;
  std::size_t size;
  const unsigned char* gzip = nullptr;
  std::size_t gzipSize = 0;
  std::string_view etag = {};
};

// A file as a source hands it out for one request.
struct DashboardFile {
  std::string data;         // the file's bytes, or their gzip form when `gzipped`
  std::string etag;         // the tag of the file's bytes (quoted), whichever form `data` holds
  bool gzipped = false;     // `data` is the stored gzip form
  bool compressible = false;  // no stored gzip form, but text worth compressing at the request
};

// The table the build generated from web/dist (empty in a build without the
// dashboard). Defined in the generated source.
std::span<const EmbeddedFile> embeddedDashboardFiles();

class DashboardFiles {
 public:
  virtual ~DashboardFiles() = default;
  // The file `name` (relative, "/"-separated, already checked by safeFileName), in
  // its stored gzip form when `gzipAccepted` and the source has one; nullopt when
  // it does not exist, is a folder or cannot be read.
  virtual std::optional<DashboardFile> open(const std::string& name, bool gzipAccepted) const = 0;
  // The file's bytes as they are.
  std::optional<std::string> read(const std::string& name) const;
};

class EmbeddedDashboardFiles : public DashboardFiles {
 public:
  explicit EmbeddedDashboardFiles(std::span<const EmbeddedFile> table) : table_(table) {}
  std::optional<DashboardFile> open(const std::string& name, bool gzipAccepted) const override;

 private:
  std::span<const EmbeddedFile> table_;
};

// Keeps no gzip form: text files are `compressible`, the handler compresses them.
class DiskDashboardFiles : public DashboardFiles {
 public:
  explicit DiskDashboardFiles(std::string root) : root_(std::move(root)) {}
  std::optional<DashboardFile> open(const std::string& name, bool gzipAccepted) const override;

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

// Whether an Accept-Encoding header takes gzip ("gzip" or "*" with a q above 0).
bool acceptsGzip(std::string_view acceptEncoding);

// Whether an If-None-Match header names `etag` ("*", or one of its tags, W/ or not).
bool etagMatches(std::string_view ifNoneMatch, std::string_view etag);

// The dashboard file handler for one GET request.
http::Response serveDashboardFile(const DashboardFiles& files, const http::Request& req);

// GET /api/v1/dashboard and GET /api/v1/nav: the files dashboard.html and nav.html
// of the disk folder below the working folder (never the stored table), with
// Last-Modified and If-Modified-Since; 404 {"message":"Not Found"} without them.
void registerDashboardRoutes(http::Router& router, std::string diskFolder = std::string(kDashboardDiskFolder));

// In mode "desktop": the catch-all GET after the route table, answered from `files`.
void registerDashboardFallback(http::Router& router, std::shared_ptr<const DashboardFiles> files);

}  // namespace livanto::admin
