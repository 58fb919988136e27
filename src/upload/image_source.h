#pragma once
// Where the ERP keeps its pictures: one picture of a customer, product or company,
// read by its guid from the ERP's picture folder, from its picture server, or from
// nowhere (the idle source, standing for a picture store that is not configured).
// Selector picks one from an integration's three settings. Sources keep no state,
// write nothing and log nothing; every failure is returned. A source never changes
// after it is built, so one may be used from several threads at once.
//
// A picture is a non-empty file or body of at most 20 MiB; over HTTP only an answer
// 200 whose Content-Type does not begin with "text/" is one. Anything else fails
// over ErrSourceUnavailable.
#include <array>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "central/http_client.h"

namespace livanto::imagesource {

// Error kinds, kept through wrap(): "image not found" (no file under any
// extension) and "image source unavailable" (not configured, unreadable, or an
// answer that is not a picture).
inline constexpr std::string_view kErrImageNotFound = "image_not_found";
inline constexpr std::string_view kErrSourceUnavailable = "image_source_unavailable";
Error ErrImageNotFound();
Error ErrSourceUnavailable();

inline constexpr std::size_t kMaxImageBytes = 20u * 1024u * 1024u;
inline constexpr std::array<std::string_view, 3> imageExtensions{"jpg", "png", "webp"};

// The folder of a record kind: "client", "cliente", "pessoa" -> "pessoa";
// "company", "empresa" -> "empresa"; "product", "produto" -> "produto" (any case);
// anything else lower-cased as it is.
std::string entitySegment(std::string_view entity);
// 1 to 128 characters, each a hex digit or "-".
bool isValidGuid(std::string_view guid);
// "png" -> "image/png", "webp" -> "image/webp", anything else "image/jpeg"; one
// leading "." is dropped and case is ignored.
std::string contentTypeFor(std::string_view ext);
// The database name as it may enter a path: one plain name (not empty, "." or
// "..", no "/", "\" or NUL).
bool isPlainName(std::string_view name);

struct Image {
  std::string contentType;
  std::string bytes;
};

class ImageSource {
 public:
  virtual ~ImageSource() = default;
  // The picture of (entity, guid). A stop requested on `stop` cuts an HTTP
  // exchange short (a transport failure).
  virtual Result<Image> Fetch(std::string_view entity, std::string_view guid, std::stop_token stop) const = 0;
  // "fs", "http" or "idle".
  virtual std::string_view Name() const = 0;
};

// <RootDir>/Arquivos/Imagens/<DatabaseName>/<segment>/<guid>.<ext>, trying
// imageExtensions in order. A candidate outside the database's picture folder
// (compared lexically, by whole path components, so links inside the ERP's folder
// keep working) fails with "path traversal detectado: <path>". A missing file
// (ENOENT, ENOTDIR) tries the next extension; any other read error fails at once.
class FilesystemImageSource : public ImageSource {
 public:
  FilesystemImageSource(std::string rootDir, std::string databaseName);
  // RootDir set, DatabaseName a plain name, and the database's picture folder a directory.
  bool IsAvailable() const;
  Result<Image> Fetch(std::string_view entity, std::string_view guid, std::stop_token stop) const override;
  std::string_view Name() const override { return "fs"; }

  const std::string RootDir;
  const std::string DatabaseName;
};

// GET <BaseURL>/imagens/<database>/<segment>/<guid>.<ext> (database and segment
// each one escaped path segment), 15 s per request, redirects followed. A 404 tries
// the next extension; any other answer that is not a picture fails at once.
class HTTPImageSource : public ImageSource {
 public:
  static constexpr std::chrono::seconds kTimeout{15};
  HTTPImageSource(std::string baseURL, std::string databaseName);
  Result<Image> Fetch(std::string_view entity, std::string_view guid, std::stop_token stop) const override;
  std::string_view Name() const override { return "http"; }

  const std::string BaseURL;  // without trailing "/"
  const std::string DatabaseName;

 private:
  HttpClient http_;
};

class IdleImageSource : public ImageSource {
 public:
  Result<Image> Fetch(std::string_view, std::string_view, std::stop_token) const override {
    return fail(ErrSourceUnavailable());
  }
  std::string_view Name() const override { return "idle"; }
};

// The folder when folder and database name are set and the database's picture
// folder exists; else the idle source when the URL or the database name is empty;
// else the picture server (every trailing "/" of the URL removed).
std::unique_ptr<ImageSource> Selector(std::string_view imagePath, std::string_view imageURL,
                                      std::string_view databaseName);

}  // namespace livanto::imagesource
