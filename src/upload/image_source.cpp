/*
 * Finds one picture by entity and guid, in a folder tree or on an HTTP server, behind a common
 * Fetch. Selector chooses the source; Fetch then checks its settings, guid and entity before
 * touching disk or network, and tries the extensions in order. Only a missing picture, or a
 * request of kind kErrBadRequest over HTTP, moves on to the next extension; other failures end the
 * search. Errors keep one of two kinds where the caller must tell "not there" from "could not
 * look", while a bad guid or entity gets a plain error.
 */
#include "upload/image_source.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "base/quote.h"
#include "platform/files.h"
#include "base/text.h"

namespace livanto::imagesource {
namespace {

namespace fs = std::filesystem;

// "<base>: <detail>", recognised as `base`.
Error over(const Error& base, std::string_view detail) {
  return Error(fmt::format("{}: {}", base.message, detail), base.kind);
}

Error unavailable(std::string_view why) { return over(ErrSourceUnavailable(), why); }

Error tooLarge() { return unavailable("imagem maior que 20 MiB"); }
Error empty() { return unavailable("imagem vazia"); }

// The guid and entity checks both sources make, in this order.
Result<std::string> checkedSegment(std::string_view entity, std::string_view guid) {
  if (!isValidGuid(guid)) return fail(errorf("guid inválido: {}", quoteText(guid)));
  // An unknown entity comes through lower-cased with its punctuation intact, so each Fetch still
  // has to keep the resulting path inside the picture folder.
  std::string segment = entitySegment(entity);
  // A NUL would cut the path short where the operating system reads it, after the
  // boundary check has judged the whole text.
  if (segment.empty() || segment.find('\0') != std::string::npos)
    return fail(errorf("entity inválida: {}", quoteText(entity)));
  return segment;
}

// True when `p` is `base` or lies below it, compared by whole components (both
// absolute and normalised): a sibling "norvix2" is not inside "norvix".
bool within(const fs::path& base, const fs::path& p) {
  // From "/a/norvix" to "/a/norvix2" the relative path is "../norvix2", which starts with ".." and
  // is refused. An empty result means no relative path exists; the base itself gives "." and
  // passes.
  const fs::path rel = p.lexically_relative(base);
  return !rel.empty() && *rel.begin() != "..";
}

// Missing lets the caller try the next extension, while Failed ends the search and is the only
// outcome that fills `err`.
enum class ReadOutcome { Ok, Missing, Failed };

// The whole file, when it is a picture. It is opened without blocking, so a FIFO
// cannot hold the loop; a FIFO then reads as empty.
ReadOutcome readPicture(const fs::path& path, std::string& out, Error& err) {
  auto data = platform::readFileNonBlocking(path.string(), kMaxImageBytes);
  if (!data) {
    if (data.error().is(platform::kErrNoSuchFile)) return ReadOutcome::Missing;
    err = data.error().is(platform::kErrFileTooLarge) ? tooLarge() : unavailable(data.error().message);
    return ReadOutcome::Failed;
  }
  if (data->empty()) {
    err = empty();
    return ReadOutcome::Failed;
  }
  // Held in this one buffer until its upload ends.
  out = std::move(*data);
  return ReadOutcome::Ok;
}

std::string escapeSegment(std::string_view s) {
  // curl measures the text itself when given length 0, but both callers pass text already checked
  // to be non-empty. The returned buffer belongs to curl, hence the copy and curl_free.
  char* e = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
  if (e == nullptr) return {};
  std::string out(e);
  curl_free(e);
  return out;
}

}  // namespace

Error ErrImageNotFound() { return Error("image not found", std::string(kErrImageNotFound)); }
Error ErrSourceUnavailable() { return Error("image source unavailable", std::string(kErrSourceUnavailable)); }

std::string entitySegment(std::string_view entity) {
  std::string e = asciiLower(entity);
  if (e == "client" || e == "cliente" || e == "pessoa") return "pessoa";
  if (e == "company" || e == "empresa") return "empresa";
  if (e == "product" || e == "produto") return "produto";
  return e;
}

// With no dot, slash or percent sign allowed, a guid can go into a file name or URL without
// escaping.
bool isValidGuid(std::string_view guid) {
  if (guid.empty() || guid.size() > 128) return false;
  return std::all_of(guid.begin(), guid.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
  });
}

std::string contentTypeFor(std::string_view ext) {
  if (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  const std::string e = asciiLower(ext);
  if (e == "png") return "image/png";
  if (e == "webp") return "image/webp";
  return "image/jpeg";
}

bool isPlainName(std::string_view name) {
  // The explicit length 3 keeps the NUL in the searched set; built from the bare literal, the view
  // would end before it.
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) ==
                                                             std::string_view::npos;
}

FilesystemImageSource::FilesystemImageSource(std::string rootDir, std::string databaseName)
    : RootDir(std::move(rootDir)), DatabaseName(std::move(databaseName)) {}

bool FilesystemImageSource::IsAvailable() const {
  if (RootDir.empty() || !isPlainName(DatabaseName)) return false;
  std::error_code ec;
  // With the error_code overload an unreadable or absent folder gives false instead of throwing,
  // and Selector then turns to its other choices.
  return fs::is_directory(fs::path(RootDir) / "Arquivos" / "Imagens" / DatabaseName, ec) && !ec;
}

Result<Image> FilesystemImageSource::Fetch(std::string_view entity, std::string_view guid, std::stop_token) const {
  if (RootDir.empty() || !isPlainName(DatabaseName)) return fail(ErrSourceUnavailable());
  auto segment = checkedSegment(entity, guid);
  if (!segment) return fail(segment.error());

  const fs::path dbFolder = fs::path(RootDir) / "Arquivos" / "Imagens" / DatabaseName;
  const fs::path entityFolder = dbFolder / *segment;
  std::error_code ec;
  // The boundary and each candidate are made absolute and normalised in the same way, because
  // within() compares text components and does not resolve links.
  const fs::path boundary = fs::absolute(dbFolder, ec).lexically_normal();
  if (ec) return fail(unavailable(ec.message()));

  // The first extension that exists decides: an empty jpg fails the fetch even when a good png
  // lies beside it.
  for (std::string_view ext : imageExtensions) {
    const fs::path joined = entityFolder / fmt::format("{}.{}", guid, ext);
    const fs::path candidate = fs::absolute(joined, ec).lexically_normal();
    if (ec) continue;
    if (!within(boundary, candidate)) return fail(errorf("path traversal detectado: {}", candidate.string()));
    Image img;
    Error err;
    switch (readPicture(candidate, img.bytes, err)) {
      case ReadOutcome::Ok:
        img.contentType = contentTypeFor(ext);
        return img;
      case ReadOutcome::Missing:
        continue;
      case ReadOutcome::Failed:
        return fail(err);
    }
  }
  // The tripled braces print literal ones around the guid, as in "tried
  // <folder>/{ab-1}.{jpg,png,webp}".
  return fail(over(ErrImageNotFound(), fmt::format("tried {}/{{{}}}.{{jpg,png,webp}}", entityFolder.string(), guid)));
}

HTTPImageSource::HTTPImageSource(std::string baseURL, std::string databaseName)
    : BaseURL(std::move(baseURL)), DatabaseName(std::move(databaseName)) {}

Result<Image> HTTPImageSource::Fetch(std::string_view entity, std::string_view guid, std::stop_token stop) const {
  if (BaseURL.empty() || !isPlainName(DatabaseName)) return fail(ErrSourceUnavailable());
  auto segment = checkedSegment(entity, guid);
  if (!segment) return fail(segment.error());

  const std::string prefix =
      fmt::format("{}/imagens/{}/{}", BaseURL, escapeSegment(DatabaseName), escapeSegment(*segment));
  // Escaping leaves dots alone, and the client removes dot segments from a path:
  // "." or ".." would step out of the database's picture folder on the server.
  if (*segment == "." || *segment == "..")
    return fail(errorf("path traversal detectado: {}/{}.{}", prefix, guid, imageExtensions.front()));

  for (std::string_view ext : imageExtensions) {
    HttpRequest req;
    req.url = fmt::format("{}/{}.{}", prefix, guid, ext);
    req.timeout = kTimeout;
    req.followRedirects = true;
    req.maxBody = kMaxImageBytes;
    req.cancel = stop;
    auto reply = http_.Do(req);
    if (!reply) {
      // If all three requests end this way, the result is "image not found", not "image source
      // unavailable".
      if (reply.error().is(kErrBadRequest)) continue;
      return fail(unavailable(reply.error().message));
    }
    if (reply->status == 404) continue;
    // A server may answer 200 with an error page, so text types are refused. An empty Content-Type
    // passes and is filled in below from the extension.
    if (reply->status != 200 || asciiLower(reply->contentType).starts_with("text/"))
      return fail(unavailable(fmt::format("HTTP {}", reply->status)));
    // A body cut at maxBody is reported as too large, so a partial picture is not returned.
    if (reply->truncated) return fail(tooLarge());
    if (reply->body.empty()) return fail(empty());
    Image img;
    img.contentType = reply->contentType.empty() ? contentTypeFor(ext) : std::move(reply->contentType);
    img.bytes = std::move(reply->body);
    return img;
  }
  return fail(over(ErrImageNotFound(), fmt::format("tried {}/imagens/{}/{}/{{{}}}.{{jpg,png,webp}}", BaseURL,
                                                   DatabaseName, *segment, guid)));
}

std::unique_ptr<ImageSource> Selector(std::string_view imagePath, std::string_view imageURL,
                                      std::string_view databaseName) {
  // The folder is probed at each call, so a caller that selects anew for each job notices when it
  // appears or vanishes.
  if (!imagePath.empty() && !databaseName.empty()) {
    auto fsSource = std::make_unique<FilesystemImageSource>(std::string(imagePath), std::string(databaseName));
    if (fsSource->IsAvailable()) return fsSource;
  }
  // A URL made only of slashes passes this test and is then stripped to nothing; the HTTP source
  // built from it fails each Fetch as unavailable.
  if (imageURL.empty() || databaseName.empty()) return std::make_unique<IdleImageSource>();
  while (!imageURL.empty() && imageURL.back() == '/') imageURL.remove_suffix(1);
  return std::make_unique<HTTPImageSource>(std::string(imageURL), std::string(databaseName));
}

}  // namespace livanto::imagesource
