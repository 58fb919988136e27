#pragma once
// The file part of the Linux layer: permission bits, folders created with a fixed
// mode, durable writes (the data and then the folder entry flushed to disk) and
// replacement in one step, and reads that never block on a FIFO or device.
//
// Failures read "<step> <path>: <reason>" ("open /x/merivo.new: No such file or
// directory"), with the system's reason text, unless a function says otherwise.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace livanto::platform {

// Kind of the failure when the name to create is already taken.
inline constexpr std::string_view kErrFileExists = "exists";
// Kind of the failure when the file, or a folder on its path, does not exist.
inline constexpr std::string_view kErrNoSuchFile = "no such file";
// Kind of the failure when a file is longer than the reader accepts.
inline constexpr std::string_view kErrFileTooLarge = "file too large";

// The permission bits (07777) of `path`, following links; nullopt when it cannot
// be read.
std::optional<unsigned> fileMode(const std::string& path);

// Creates `dir` and every missing folder above it, each new one with `mode`
// whatever the umask; folders that exist keep theirs. Fails with
// "mkdir <folder>: <reason>", or "mkdir <dir>: not a directory".
Result<> createDirectories(const std::string& dir, unsigned mode);

// Sets the permission bits of `path` to `mode`. Fails with "chmod <path>: ...".
Result<> setFileMode(const std::string& path, unsigned mode);

// A file written from its start: created or truncated, with permission bits
// `mode` whatever the umask or the bits an older file had. Closed on destruction;
// close() reports a late write failure. Failures: "open|write|close <path>: ...".
class FileWriter {
 public:
  static Result<FileWriter> create(const std::string& path, unsigned mode);
  FileWriter(FileWriter&& o) noexcept;
  FileWriter& operator=(FileWriter&&) = delete;
  ~FileWriter();

  Result<> write(std::string_view data);
  Result<> close();

 private:
  FileWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// Writes the whole of `data` into `path` through a FileWriter.
Result<> writeFile(const std::string& path, std::string_view data, unsigned mode);

// The whole file. Fails with "open <path>: ..." or "read <path>: ...".
Result<std::string> readFile(const std::string& path);

// The whole file, opened without blocking: a FIFO (or a device) with nothing to
// give reads as empty instead of holding the caller. A file longer than `maxBytes`
// fails (kind kErrFileTooLarge) before anything is read; a missing file fails with
// kind kErrNoSuchFile. Other failures: "open|stat|read <path>: ...".
Result<std::string> readFileNonBlocking(const std::string& path, std::size_t maxBytes);

// Copies `source` into a new hidden temporary file beside `target`
// (".<name>.XXXXXX") with permission bits `mode`, flushed to disk, and returns its
// path; nothing is left behind on failure. Failures: "open <source>",
// "create temp beside <target>", "read <source>", "write|chmod|sync|close <temp>".
Result<std::string> stageCopy(const std::string& source, const std::string& target, unsigned mode);

// Moves `from` over `to` in one step, so a reader of `to` finds the old file or
// the new one, whole; then flushes the folder entry. `from` stays on failure.
// Fails with "rename over <to>: ...".
Result<> replaceFile(const std::string& from, const std::string& to);

// Creates `path` holding `data` with permission bits `mode` without ever showing a
// partial file or replacing one another process wrote meanwhile: a temporary file
// beside it is written, flushed and then linked into place, and the folder entry
// is flushed. A taken name fails with kind kErrFileExists. The failure carries the
// system's reason alone: the caller names the file.
Result<> createFileDurably(const std::string& path, std::string_view data, unsigned mode);

}  // namespace livanto::platform
