#include "base/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <vector>

namespace livanto {
namespace {

namespace fs = std::filesystem;
using SysTime = std::chrono::system_clock::time_point;

// "2026-03-01T14-05-09.042" in UTC.
std::string stamp(SysTime t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

std::optional<SysTime> parseStamp(const std::string& s) {
  int Y, M, D, h, m, sec, ms;
  char tail;
  if (s.size() != 23 ||
      std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%c", &Y, &M, &D, &h, &m, &sec, &ms, &tail) != 7)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  const std::time_t tt = timegm(&tm);
  if (tt == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(tt) + std::chrono::milliseconds(ms);
}

// Compresses `src` into `src.gz` (through a temporary name, so a crash never
// leaves a truncated archive under the final name) and removes `src`.
Result<> gzipFile(const std::string& src) {
  const std::string dst = src + ".gz";
  const std::string tmp = dst + ".tmp";
  FILE* in = std::fopen(src.c_str(), "rb");
  if (!in) return fail(errorf("open {}: {}", src, std::strerror(errno)));
  gzFile out = gzopen(tmp.c_str(), "wb");
  if (!out) {
    std::fclose(in);
    return fail(errorf("gzopen {}: failed", tmp));
  }
  std::vector<char> buf(64 * 1024);
  bool ok = true;
  for (;;) {
    std::size_t n = std::fread(buf.data(), 1, buf.size(), in);
    if (n > 0 && gzwrite(out, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
    if (n < buf.size()) {
      if (std::ferror(in)) ok = false;
      break;
    }
  }
  std::fclose(in);
  if (gzclose(out) != Z_OK) ok = false;
  if (!ok) {
    ::unlink(tmp.c_str());
    return fail(errorf("compress {}: failed", src));
  }
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return fail(errorf("rename {}: {}", dst, std::strerror(errno)));
  }
  ::unlink(src.c_str());
  return {};
}

}  // namespace

RotatingFile::RotatingFile(std::string path, std::size_t maxBytes, int maxBackups, int maxAgeDays, Clock now)
    : path_(std::move(path)),
      maxBytes_(maxBytes),
      maxBackups_(maxBackups),
      maxAgeDays_(maxAgeDays),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<> RotatingFile::openLocked() {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) return fail(errorf("open {}: {}", path_, std::strerror(errno)));
  struct stat st{};
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  return {};
}

std::string RotatingFile::backupNameLocked(SysTime t) const {
  const fs::path p(path_);
  const std::string stem = p.stem().string(), ext = p.extension().string();
  // Two rotations in one millisecond must not share a backup name.
  for (;; t += std::chrono::milliseconds(1)) {
    const fs::path b = p.parent_path() / (stem + "-" + stamp(t) + ext);
    std::error_code ec;
    if (!fs::exists(b, ec) && !fs::exists(b.string() + ".gz", ec)) return b.string();
  }
}

Result<> RotatingFile::rotateLocked() {
  ::close(fd_);
  fd_ = -1;
  const std::string backup = backupNameLocked(now_());
  if (::rename(path_.c_str(), backup.c_str()) != 0 && errno != ENOENT) {
    const int e = errno;
    (void)openLocked();
    return fail(errorf("rename {}: {}", path_, std::strerror(e)));
  }
  if (auto r = openLocked(); !r) return r;
  // A backup that cannot be compressed stays as plain text; the next rotation
  // tries it again.
  (void)gzipFile(backup);
  pruneLocked();
  return {};
}

void RotatingFile::pruneLocked() {
  const fs::path p(path_);
  const std::string prefix = p.stem().string() + "-", ext = p.extension().string();
  struct Backup {
    SysTime t;
    fs::path path;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  for (const auto& de : fs::directory_iterator(p.parent_path(), ec)) {
    std::string name = de.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    std::string rest = name.substr(prefix.size());
    bool plain = false;
    if (rest.size() > ext.size() + 3 && rest.ends_with(ext + ".gz")) {
      rest.resize(rest.size() - ext.size() - 3);
    } else if (rest.size() > ext.size() && rest.ends_with(ext)) {
      rest.resize(rest.size() - ext.size());
      plain = true;
    } else {
      continue;
    }
    auto t = parseStamp(rest);
    if (!t) continue;
    if (plain) {
      // Left uncompressed by an earlier failure: compress it now.
      if (gzipFile(de.path().string())) {
        backups.push_back({*t, de.path().string() + ".gz"});
        continue;
      }
    }
    backups.push_back({*t, de.path()});
  }
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.t > b.t; });
  const SysTime cutoff = now_() - std::chrono::hours(24) * maxAgeDays_;
  for (std::size_t i = 0; i < backups.size(); ++i) {
    const bool tooMany = maxBackups_ > 0 && i >= static_cast<std::size_t>(maxBackups_);
    const bool tooOld = maxAgeDays_ > 0 && backups[i].t < cutoff;
    if (tooMany || tooOld) fs::remove(backups[i].path, ec);
  }
}

Result<> RotatingFile::write(std::string_view data) {
  std::lock_guard lk(mu_);
  if (data.size() > maxBytes_) return fail(errorf("write length {} exceeds maximum file size {}", data.size(), maxBytes_));
  if (fd_ < 0) {
    if (auto r = openLocked(); !r) return r;
  }
  if (size_ + data.size() > maxBytes_) {
    if (auto r = rotateLocked(); !r) return r;
  }
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errorf("write {}: {}", path_, std::strerror(errno)));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
    size_ += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace livanto
