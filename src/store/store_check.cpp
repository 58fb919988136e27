#include "store/store_check.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "base/logger.h"
#include "platform/files.h"
#include "store/store.h"

namespace livanto {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kHeaderBytes = 100;
constexpr std::string_view kMagic{"SQLite format 3\0", 16};

std::uint32_t bigEndian(const unsigned char* p, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// The size of the file at `path`; nullopt when there is none.
std::optional<std::uint64_t> sizeOf(const std::string& path) {
  std::error_code ec;
  const auto n = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return n;
}

// What the first bytes and the size say against each other; "" when they agree.
// `logHoldsPages`: a write-ahead log beside the file may hold pages the file
// does not have yet, so only the header itself is judged.
std::string headerFinding(const std::array<unsigned char, kHeaderBytes>& h, std::uint64_t size, bool logHoldsPages) {
  if (std::string_view(reinterpret_cast<const char*>(h.data()), kMagic.size()) != kMagic)
    return "não é um banco de dados SQLite";
  std::uint32_t pageSize = bigEndian(&h[16], 2);
  if (pageSize == 1) pageSize = 65536;
  if (pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0)
    return fmt::format("cabeçalho com tamanho de página inválido ({})", pageSize);
  if (logHoldsPages) return "";
  if (size % pageSize != 0)
    return fmt::format("truncado: {} bytes não são páginas inteiras de {} bytes", size, pageSize);
  // The page count is the file's own only while the change counter matches it.
  const std::uint32_t pages = bigEndian(&h[28], 4);
  const bool countHolds = pages != 0 && bigEndian(&h[24], 4) == bigEndian(&h[92], 4);
  const std::uint64_t want = static_cast<std::uint64_t>(pages) * pageSize;
  if (countHolds && size < want) return fmt::format("truncado: {} bytes de {}", size, want);
  return "";
}

// No deadline: the check runs to its end.
constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// Reads `path` from start to end, or until `deadline`; the bytes read (with
// whether the end was reached), or the system's reason. A file that is not
// there reads as empty.
struct ReadThrough {
  std::uint64_t bytes = 0;
  bool whole = true;
};
Result<ReadThrough> readThrough(const std::string& path, Clock::time_point deadline) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Result<ReadThrough>(ReadThrough{}) : fail(Error(std::strerror(errno)));
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<char> buf(1 << 20);
  ReadThrough r;
  for (;;) {
    if (Clock::now() > deadline) {
      r.whole = false;
      break;
    }
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return fail(Error(std::strerror(e)));
    }
    if (n == 0) break;
    r.bytes += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return r;
}

// `path` as an SQLite URI naming the file alone, no connection to share it with:
// without a log beside it the check then leaves nothing of its own (an empty log
// and an index of it) behind.
std::string immutableURI(const std::string& path) {
  std::string uri = "file:";
  for (const char c : path) {
    if (c == '%' || c == '?' || c == '#') uri += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    else uri += c;
  }
  return uri + "?immutable=1";
}

int pastDeadline(void* deadline) { return Clock::now() > *static_cast<Clock::time_point*>(deadline) ? 1 : 0; }

// PRAGMA quick_check's first finding, "" for none, nullopt when `deadline` came
// first; SQLite refusing the file comes back as its error. With a log beside the
// file the connection reads it (a read-only one, which cannot change the file).
// The file is mapped into memory: read through just before, its pages come from
// the page cache without a system call each (under memory pressure, unmapped
// reads of pages the cache had let go took five to ten times as long).
Result<std::optional<std::string>> quickCheck(const std::string& path, Clock::time_point deadline) {
  try {
    const bool withLog = fs::exists(path + "-wal");
    SQLite::Database db(withLog ? path : immutableURI(path),
                        SQLite::OPEN_READONLY | (withLog ? 0 : SQLite::OPEN_URI));
    db.exec("PRAGMA busy_timeout=5000");
    db.exec("PRAGMA mmap_size=2147418112");
    if (deadline != kNoDeadline) sqlite3_progress_handler(db.getHandle(), 1000, pastDeadline, &deadline);
    SQLite::Statement st(db, "PRAGMA quick_check(1)");
    if (!st.executeStep()) return std::optional<std::string>("");
    std::string first = st.getColumn(0).getString();
    if (first == "ok") return std::optional<std::string>("");
    for (char& c : first)
      if (c == '\n' || c == '\r') c = ' ';
    return std::optional<std::string>(first);
  } catch (const SQLite::Exception& e) {
    if (e.getErrorCode() == SQLITE_INTERRUPT) return std::optional<std::string>();
    return fail(storeError(e));
  } catch (const std::exception& e) {
    return fail(storeError(e));
  }
}

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

Error damagedStore(const std::string& path, std::string_view what) {
  const std::string name = fs::path(path).filename().string();
  return Error(fmt::format("armazenamento local danificado: {} ({}). Restaure o backup do arquivo, ou mova-o para "
                           "outra pasta junto com {}-wal e {}-shm, se houver: no próximo início o agente cria um "
                           "novo, vazio",
                           path, what, name, name),
               std::string(kErrStoreDamaged));
}

bool isDamagedStoreError(const Error& e) {
  if (e.is(kErrStoreDamaged)) return true;
  for (const int code : {SQLITE_CORRUPT, SQLITE_NOTADB})
    if (e.message.find(sqlite3_errstr(code)) != std::string::npos) return true;
  return e.message.find("malformed database schema") != std::string::npos;
}

Result<> checkStoreHeader(const std::string& path) {
  const auto size = sizeOf(path);
  if (!size) return {};
  if (*size == 0) return fail(damagedStore(path, "vazio, 0 bytes"));
  std::array<unsigned char, kHeaderBytes> h{};
  if (*size < kHeaderBytes)
    return fail(damagedStore(path, fmt::format("{} bytes: não é um banco de dados SQLite", *size)));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};  // the store's own open says why
  const ssize_t n = ::pread(fd, h.data(), h.size(), 0);
  const int e = errno;
  ::close(fd);
  if (n < 0) return fail(damagedStore(path, fmt::format("leitura: {}", std::strerror(e))));
  if (static_cast<std::size_t>(n) < h.size()) return fail(damagedStore(path, "cabeçalho incompleto"));
  const bool logHoldsPages = sizeOf(path + "-wal").value_or(0) > 0;
  if (auto finding = headerFinding(h, *size, logHoldsPages); !finding.empty()) return fail(damagedStore(path, finding));
  return {};
}

Result<WholeStoreCheck> checkWholeStore(const std::string& path, std::optional<std::chrono::milliseconds> budget) {
  WholeStoreCheck c;
  const auto read = Clock::now();
  const Clock::time_point deadline = budget ? read + *budget : kNoDeadline;
  for (const std::string& p : {path, path + "-wal"}) {
    auto r = readThrough(p, deadline);
    if (!r) return fail(damagedStore(path, fmt::format("leitura de {}: {}", p, r.error().message)));
    c.bytes += r->bytes;
    c.finished = c.finished && r->whole;
  }
  c.readSeconds = secondsSince(read);
  if (!c.finished) return c;
  const auto check = Clock::now();
  auto finding = quickCheck(path, deadline);
  c.checkSeconds = secondsSince(check);
  if (!finding) {
    if (isDamagedStoreError(finding.error())) return fail(damagedStore(path, finding.error().message));
    return fail(finding.error());
  }
  if (!finding->has_value()) {
    c.finished = false;
    return c;
  }
  if (!(*finding)->empty()) return fail(damagedStore(path, "PRAGMA quick_check: " + **finding));
  return c;
}

std::string StoreInUseMark::PathFor(const std::string& storePath) { return storePath + ".em-uso"; }

bool StoreInUseMark::FoundFor(const std::string& storePath) {
  std::error_code ec;
  return fs::exists(PathFor(storePath), ec);
}

Result<std::shared_ptr<StoreInUseMark>> StoreInUseMark::Place(const std::string& storePath) {
  const std::string mark = PathFor(storePath);
  auto r = platform::createFileDurably(mark, fmt::format("em uso pelo agente (pid {})\n", ::getpid()), 0600);
  if (!r && !r.error().is(platform::kErrFileExists)) return fail(r.error());
  return std::shared_ptr<StoreInUseMark>(new StoreInUseMark(mark));
}

StoreInUseMark::~StoreInUseMark() {
  if (!keep_) ::unlink(path_.c_str());
}

Result<> checkStoreAtStart(const std::string& path, Logger& logger, std::chrono::milliseconds cleanStopBudget) {
  if (auto r = checkStoreHeader(path); !r) return fail(r.error());
  if (!sizeOf(path)) return {};
  const bool unclean = StoreInUseMark::FoundFor(path);
  if (unclean) logger.info("[store] a última parada não foi limpa: verificando {} (PRAGMA quick_check)", path);
  auto c = checkWholeStore(path, unclean ? std::nullopt : std::optional(cleanStopBudget));
  if (!c) return fail(c.error());
  const double mb = static_cast<double>(c->bytes) / 1e6;
  if (!c->finished) {
    logger.info("[store] verificação de {} interrompida após {:.1f} s ({:.0f} MB lidos): o arquivo todo é verificado "
                "no início que segue uma parada que não foi limpa",
                path, c->readSeconds + c->checkSeconds, mb);
    return {};
  }
  logger.info("[store] {} íntegro (PRAGMA quick_check): {:.1f} MB, lidos em {:.1f} s, verificados em {:.1f} s", path,
              mb, c->readSeconds, c->checkSeconds);
  return {};
}

}  // namespace livanto
