#include "central/updater_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/logger.h"

namespace livanto {
namespace {

namespace fs = std::filesystem;

Error sysErr(const std::string& what, const std::string& path) {
  return errorf("{} {}: {}", what, path, std::strerror(errno));
}

// Copies `source` into a new temporary file beside `target`; returns its path.
Result<std::string> stageCopy(const std::string& target, const std::string& source) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(sysErr("open", source));
  fs::path t(target);
  std::string tmp = (t.parent_path() / ("." + t.filename().string() + ".XXXXXX")).string();
  int out = ::mkstemp(tmp.data());
  if (out < 0) {
    Error e = sysErr("create temp beside", target);
    ::close(in);
    return fail(e);
  }
  auto abandon = [&](Error e) -> Result<std::string> {
    ::close(in);
    ::close(out);
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon(sysErr("read", source));
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<std::size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return abandon(sysErr("write", tmp));
      off += w;
    }
  }
  // The new executable takes the old one's permissions (0755 when there was none).
  struct stat st{};
  mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
  if (::fchmod(out, mode) != 0) return abandon(sysErr("chmod", tmp));
  if (::fsync(out) != 0) return abandon(sysErr("sync", tmp));
  ::close(in);
  if (::close(out) != 0) {
    Error e = sysErr("close", tmp);
    ::unlink(tmp.c_str());
    return fail(e);
  }
  return tmp;
}

Result<> replaceOnce(const std::string& target, const std::string& source) {
  auto tmp = stageCopy(target, source);
  if (!tmp) return fail(tmp.error());
  const std::string old = target + ".old";
  std::error_code ec;
  if (fs::exists(target, ec)) {
    // A hard link keeps the previous executable while the target name stays in
    // place until the rename below swaps it in one step.
    fs::remove(old, ec);
    if (::link(target.c_str(), old.c_str()) != 0) {
      fs::copy_file(target, old, fs::copy_options::overwrite_existing, ec);
      if (ec) {
        ::unlink(tmp->c_str());
        return fail(errorf("keep {}: {}", old, ec.message()));
      }
    }
  }
  if (::rename(tmp->c_str(), target.c_str()) != 0) {
    Error e = sysErr("rename over", target);
    ::unlink(tmp->c_str());
    return fail(e);
  }
  int dfd = ::open(fs::path(target).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

Result<> ReplaceBinary(Logger& logger, const std::string& target, const std::string& source) {
  return ReplaceBinary(logger, target, source, ReplaceOptions{});
}

Result<> ReplaceBinary(Logger& logger, const std::string& target, const std::string& source,
                       const ReplaceOptions& opts) {
  auto sleep = opts.sleep ? opts.sleep : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  Error last("no attempt made");
  for (int i = 0; i < opts.attempts; ++i) {
    auto r = replaceOnce(target, source);
    if (r) {
      logger.info("[Updater/apply] binário substituído ({})", target);
      return {};
    }
    last = r.error();
    sleep(opts.delay);
  }
  return fail(wrap("não foi possível substituir o binário após retries", last));
}

}  // namespace livanto
