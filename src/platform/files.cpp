/*
 * Wraps POSIX file calls, turning errno into error values and releasing descriptors and temporary
 * files on early returns. FileWriter and writeFile truncate a file in place, while stageCopy and
 * createFileDurably first fill a hidden file beside the target. A staged copy goes live through
 * replaceFile, which overwrites; createFileDurably links its file in, which refuses a taken name.
 * Both flush the folder last, since the name must exist before its entry can be flushed.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <utility>

namespace livanto::platform {
namespace {

namespace fs = std::filesystem;

std::string reason(int e) { return std::strerror(e); }

// A failed step of a file operation: "<step> <path>: <reason>", or the reason alone.
struct StepError {
  std::string step, path;
  int err = 0;
  Error full() const { return errorf("{} {}: {}", step, path, reason(err)); }
  Error bare() const { return Error(reason(err)); }
};

// A descriptor closed on every path.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now and reports whether the close succeeded (a late write error shows here).
  bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  // Becomes -1 on a move and on close(), even a failed one, so the destructor cannot close a
  // number the system may have given to another file since.
  int fd_;
};

// write may take less than it was given: of 100 bytes it may accept 60, and the loop goes on with
// the other 40. On false, errno still holds the reason for the caller's message.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads into `out` until the end; false on a read error.
bool readAll(int fd, std::string& out) {
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// A name is stored in its folder, not in the file, so flushing the file alone need not keep a new
// name across a power loss. Errors are not reported: the name is already in place by then.
void syncFolderOf(const std::string& path) {
  Fd dir(::open(fs::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
}

// A new temporary file beside `target`, removed when dropped unless kept.
class TempFile {
 public:
  static std::expected<TempFile, StepError> create(const std::string& target) {
    const fs::path t(target);
    // The file shares the target's folder because rename and link work only within one file
    // system. For /x/app the template is /x/.app.XXXXXX, and mkstemp writes the name it chose back
    // into this string.
    std::string name = (t.parent_path() / ("." + t.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return std::unexpected(StepError{"create temp beside", target, errno});
    return TempFile(Fd(fd), std::move(name));
  }
  // Marks the source as kept; otherwise its destructor would unlink the file this object now owns.
  TempFile(TempFile&& o) noexcept
      : fd_(std::move(o.fd_)), path_(std::move(o.path_)), keep_(std::exchange(o.keep_, true)) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (!keep_) ::unlink(path_.c_str());
  }

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

  // Mode, flush and close: the file is then whole on the disk.
  std::optional<StepError> finish(unsigned mode) {
    // mkstemp creates the file with mode 0600, so the wanted mode is set here, before fsync so
    // that it is flushed too.
    if (::fchmod(fd_.get(), static_cast<mode_t>(mode)) != 0) return StepError{"chmod", path_, errno};
    if (::fsync(fd_.get()) != 0) return StepError{"sync", path_, errno};
    if (!fd_.close()) return StepError{"close", path_, errno};
    return std::nullopt;
  }
  std::string keep() {
    keep_ = true;
    return path_;
  }

 private:
  TempFile(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  Fd fd_;
  std::string path_;
  bool keep_ = false;
};

}  // namespace

std::optional<unsigned> fileMode(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Drops the file type: 0100644, a regular file, gives 0644.
  return static_cast<unsigned>(st.st_mode & 07777);
}

Result<> createDirectories(const std::string& dir, unsigned mode) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  fs::path cur;
  // For /a/b/c with /a present, cur runs through /, /a, /a/b and /a/b/c; the first two are skipped
  // and the others created. EEXIST passes because another process may create the folder between
  // the check and mkdir.
  for (const auto& part : fs::path(dir)) {
    cur /= part;
    if (fs::is_directory(cur, ec)) continue;
    if (::mkdir(cur.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
      return fail(StepError{"mkdir", cur.string(), errno}.full());
    // mkdir's mode passes through the umask; the folder gets `mode` itself.
    ::chmod(cur.c_str(), static_cast<mode_t>(mode));
  }
  if (!fs::is_directory(dir, ec)) return fail(errorf("mkdir {}: not a directory", dir));
  return {};
}

Result<> setFileMode(const std::string& path, unsigned mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return fail(StepError{"chmod", path, errno}.full());
  return {};
}

Result<FileWriter> FileWriter::create(const std::string& path, unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return fail(StepError{"open", path, errno}.full());
  // An existing file keeps its old bits through O_CREAT, a new one loses the umask's.
  ::fchmod(fd, static_cast<mode_t>(mode));
  return FileWriter(fd, path);
}

FileWriter::FileWriter(FileWriter&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

FileWriter::~FileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Result<> FileWriter::write(std::string_view data) {
  // With the descriptor gone no system call runs to set errno, so EBADF is reported instead.
  if (fd_ < 0 || !writeAll(fd_, data)) return fail(StepError{"write", path_, fd_ < 0 ? EBADF : errno}.full());
  return {};
}

Result<> FileWriter::close() {
  if (fd_ < 0) return {};
  if (::close(std::exchange(fd_, -1)) != 0) return fail(StepError{"close", path_, errno}.full());
  return {};
}

Result<> writeFile(const std::string& path, std::string_view data, unsigned mode) {
  auto w = FileWriter::create(path, mode);
  if (!w) return fail(w.error());
  if (auto r = w->write(data); !r) return r;
  return w->close();
}

Result<std::string> readFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(StepError{"open", path, errno}.full());
  std::string text;
  if (!readAll(fd.get(), text)) return fail(StepError{"read", path, errno}.full());
  return text;
}

Result<std::string> readFileNonBlocking(const std::string& path, std::size_t maxBytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    // Saved first, as building the message may change errno before the kind is chosen.
    const int err = errno;
    Error e = StepError{"open", path, err}.full();
    if (err == ENOENT || err == ENOTDIR) e.kind = kErrNoSuchFile;
    return fail(std::move(e));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(StepError{"stat", path, errno}.full());
  if (st.st_size > 0 && static_cast<std::uintmax_t>(st.st_size) > maxBytes)
    return fail(Error(fmt::format("{}: {} bytes", path, st.st_size), std::string(kErrFileTooLarge)));
  // Sized once from the file's length and read up to it: a regular file lands in
  // this one buffer, a FIFO or device (length 0) reads as empty.
  std::string out(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)), '\0');
  std::size_t got = 0;
  // Bytes added to the file after fstat are not read, and a file cut short since then ends at n ==
  // 0. If 100 bytes were expected and 70 came, resize drops the 30 unused ones.
  while (got < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n < 0) return fail(StepError{"read", path, errno}.full());
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

Result<std::string> stageCopy(const std::string& source, const std::string& target, unsigned mode) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return fail(StepError{"open", source, errno}.full());
  auto tmp = TempFile::create(target);
  if (!tmp) return fail(tmp.error().full());
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(StepError{"read", source, errno}.full());
    if (n == 0) break;
    if (!writeAll(tmp->fd(), std::string_view(buf, static_cast<std::size_t>(n))))
      return fail(StepError{"write", tmp->path(), errno}.full());
  }
  // Each return before keep() lets the destructor remove the temporary file, so only a flushed and
  // closed copy is handed out.
  if (auto e = tmp->finish(mode)) return fail(e->full());
  return tmp->keep();
}

// The data of `from` is not flushed here, so that must come first, as stageCopy does through
// finish().
Result<> replaceFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(StepError{"rename over", to, errno}.full());
  syncFolderOf(to);
  return {};
}

Result<> createFileDurably(const std::string& path, std::string_view data, unsigned mode) {
  auto tmp = TempFile::create(path);
  if (!tmp) return fail(tmp.error().bare());
  if (!writeAll(tmp->fd(), data)) return fail(Error(reason(errno)));
  if (auto e = tmp->finish(mode)) return fail(e->bare());
  // link, unlike rename, fails when the name exists.
  if (::link(tmp->path().c_str(), path.c_str()) != 0) {
    const int e = errno;
    if (e == EEXIST) return fail(Error(std::string(kErrFileExists), std::string(kErrFileExists)));
    return fail(Error(reason(e)));
  }
  // The temporary file is not kept even on success: link gave the data a second name, so the
  // destructor removes just the hidden one.
  syncFolderOf(path);
  return {};
}

}  // namespace livanto::platform
