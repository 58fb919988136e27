#include "base/rotating_file.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

namespace livanto {
namespace {

namespace fs = std::filesystem;
using SysTime = std::chrono::system_clock::time_point;

// "2026-03-01T14-05-09.042" in UTC.
std::string stamp(SysTime t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const hh_mm_ss hms{ms - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d-%02d-%02d.%03d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()), static_cast<int>(hms.subseconds().count()));
  return buf;
}

// The time a stamp names. Fields past their range carry over into the next one
// (month 13 is January of the next year), as the C library's calendar does.
std::optional<SysTime> parseStamp(const std::string& s) {
  int Y, M, D, h, m, sec, ms;
  char tail;
  if (s.size() != 23 ||
      std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%c", &Y, &M, &D, &h, &m, &sec, &ms, &tail) != 7)
    return std::nullopt;
  using namespace std::chrono;
  const year_month ym = year_month{year{Y}, January} + months{M - 1};
  return SysTime{sys_days{ym / 1} + days{D - 1}} + hours{h} + minutes{m} + seconds{sec} + milliseconds{ms};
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
  std::error_code ec;
  if (!ok) {
    fs::remove(tmp, ec);
    return fail(errorf("compress {}: failed", src));
  }
  fs::rename(tmp, dst, ec);
  if (ec) {
    Error e = errorf("rename {}: {}", dst, ec.message());
    fs::remove(tmp, ec);
    return fail(std::move(e));
  }
  fs::remove(src, ec);
  return {};
}

}  // namespace

RotatingFile::RotatingFile(std::string path, std::size_t maxBytes, int maxBackups, int maxAgeDays, Clock now)
    : path_(std::move(path)),
      maxBytes_(maxBytes),
      maxBackups_(maxBackups),
      maxAgeDays_(maxAgeDays),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {}

RotatingFile::~RotatingFile() { closeLocked(); }

void RotatingFile::closeLocked() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

Result<> RotatingFile::openLocked() {
  // Appending, created with the usual mode (0666 less the umask). With the GNU C
  // library "e" also keeps the file from the programs this process starts.
#ifdef __GLIBC__
  file_ = std::fopen(path_.c_str(), "abe");
#else
  file_ = std::fopen(path_.c_str(), "ab");
#endif
  if (!file_) return fail(errorf("open {}: {}", path_, std::strerror(errno)));
  // Unbuffered: each write reaches the file before write() returns.
  std::setvbuf(file_, nullptr, _IONBF, 0);
  std::error_code ec;
  const auto size = fs::file_size(path_, ec);
  size_ = ec ? 0 : static_cast<std::size_t>(size);
  return {};
}

std::string RotatingFile::backupNameLocked(SysTime t) {
  const fs::path p(path_);
  const std::string stem = p.stem().string(), ext = p.extension().string();
  // Two rotations in one millisecond must not share a backup name, and a backup
  // is always named after the one before: the pruning keeps the newest names, so
  // a name freed by it and taken again would lose the newest lines first.
  t = std::chrono::floor<std::chrono::milliseconds>(t);
  if (lastBackup_ != SysTime{} && t <= lastBackup_) t = lastBackup_ + std::chrono::milliseconds(1);
  for (;; t += std::chrono::milliseconds(1)) {
    const fs::path b = p.parent_path() / (stem + "-" + stamp(t) + ext);
    std::error_code ec;
    if (!fs::exists(b, ec) && !fs::exists(b.string() + ".gz", ec)) {
      lastBackup_ = t;
      return b.string();
    }
  }
}

Result<> RotatingFile::rotateLocked() {
  closeLocked();
  const std::string backup = backupNameLocked(now_());
  std::error_code ec;
  fs::rename(path_, backup, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    (void)openLocked();
    return fail(errorf("rename {}: {}", path_, ec.message()));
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
  if (!file_) {
    if (auto r = openLocked(); !r) return r;
  }
  if (size_ + data.size() > maxBytes_) {
    if (auto r = rotateLocked(); !r) return r;
  }
  const std::size_t n = std::fwrite(data.data(), 1, data.size(), file_);
  size_ += n;
  if (n < data.size()) {
    const int e = errno;
    std::clearerr(file_);
    return fail(errorf("write {}: {}", path_, std::strerror(e)));
  }
  return {};
}

}  // namespace livanto
