/*
 * Fetches a new executable, checks it against the announced digest and hands it to a detached
 * process for the swap, then recognises the result at a later start. TriggerAsync claims busy_ and
 * puts run on worker_; run goes through URL check, stage folder, download, digest, applier copy,
 * pending marker and launch in that order, and a failure of any step but the marker ends it. What
 * outlives the process is the stage folder, from which ConfirmApplied and LastApplied read the
 * history back. runMu_ guards worker_, while busy_ alone decides whether a run may begin.
 */
#include "central/updater.h"


#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "central/central_api.h"
#include "central/http_client.h"
#include "base/logger.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sockets.h"
#include "base/json_read.h"
#include "base/json_text.h"

namespace livanto {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr unsigned kPrivateDir = 0700;
constexpr unsigned kPrivateExe = 0700;
constexpr unsigned kPrivateFile = 0600;

std::string newExeName() { return "merivo.new" + std::string(platform::kExeSuffix); }
std::string applierExeName() { return "livanto-applier" + std::string(platform::kExeSuffix); }
// MarkPending writes the first marker and ConfirmApplied trades it for the second, so each state
// of an update has its own file in the stage folder.
constexpr const char* kPendingMarker = "pending-update.json";
constexpr const char* kAppliedMarker = "applied-update.json";

// std::tolower is undefined for negative values other than EOF, hence the unsigned char parameter.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Returns nothing when the file cannot be opened; an empty file reads as an empty string.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Result<> makePrivateDir(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(errorf("mkdir {}: {}", dir, ec.message()));
  // create_directories leaves the mode of an existing folder alone, so the mode is set on every
  // call and not just after creation.
  if (auto m = platform::setFileMode(dir, kPrivateDir); !m) return fail(m.error());
  return {};
}

}  // namespace

void to_json(json& j, const Applied& a) {
  j = json{{"from", a.From}, {"to", a.To}};
  if (!a.At.empty()) j["at"] = a.At;
}

// Stricter than the reader of UpdateState::Info: a missing key reads as "", but a non-object or a
// value that is not a string throws. ConfirmApplied and LastApplied catch this and treat the
// marker as unreadable.
void from_json(const json& j, Applied& a) {
  a = Applied{};
  if (!j.is_object()) throw json::type_error::create(302, "marker is not an object", &j);
  a.From = j.value("from", "");
  a.To = j.value("to", "");
  a.At = j.value("at", "");
}

// Fills in each dependency the caller left empty, so the other methods call them without checking.
// The logger and the HTTP client are held by reference and must outlive the updater.
Updater::Updater(UpdaterDeps deps) : d_(std::move(deps)) {
  if (!d_.executablePath) d_.executablePath = [] { return platform::executablePath(); };
  if (!d_.startDetached) d_.startDetached = platform::startDetached;
  if (d_.buildVersion.empty()) d_.buildVersion = std::string(kBuildVersion);
  if (!d_.now) d_.now = [] { return std::chrono::system_clock::now(); };
}

Updater::~Updater() {
  // The stop has to come before the join, or destruction could wait for the whole download
  // deadline. Only the download watches stop_; a run already past it finishes its remaining steps
  // before the join returns.
  stop_.request_stop();
  waitIdle();
}

void Updater::TriggerAsync(const UpdateSpec& spec) {
  bool expected = false;
  // The exchange lets exactly one of several simultaneous callers through; the others return
  // without waiting or queuing.
  if (!busy_.compare_exchange_strong(expected, true)) return;
  // Keeps worker_ from being joined here and in waitIdle at once. The run itself must never take
  // runMu_, because waitIdle holds it while joining.
  std::lock_guard lk(runMu_);
  // A previous run has given busy_ back as its last act: its thread only returns.
  if (worker_.joinable()) worker_.join();
  auto failed = [this](std::string_view why) {
    d_.logger.error("[Updater] auto-update falhou: {}", why);
    // The success path of run has no such reset, which is what keeps later triggers out while the
    // applier takes over.
    busy_ = false;
  };
  try {
    // `spec` is copied because the caller's object may be gone before the thread reads it. The
    // handlers inside are needed since an exception leaving a thread function terminates the
    // process.
    worker_ = std::jthread([this, spec, failed] {
      try {
        if (auto r = run(spec); !r) failed(r.error().message);
      } catch (const std::exception& e) {
        failed(e.what());
      } catch (...) {
        failed("exceção desconhecida");
      }
    });
  } catch (const std::system_error& e) {
    // The thread could not be created, so nothing else would give busy_ back.
    failed(e.what());
  }
}

void Updater::waitIdle() {
  std::lock_guard lk(runMu_);
  if (worker_.joinable()) worker_.join();
}

Result<> Updater::checkDownloadURL(const std::string& url) {
  if (auto ok = ValidateHttpURL(url); !ok) return fail(ok.error());
  const std::string scheme = URLScheme(url);
  if (scheme == "https") return {};
  if (scheme == "http" && platform::isLoopbackHost(URLHost(url))) return {};
  return fail(errorf("download_url recusada: {} (exige https)", url));
}

Result<std::string> Updater::resolvedExecutable() const {
  auto exe = d_.executablePath();
  if (!exe || exe->empty()) {
    return fail(wrap("não foi possível localizar o executável", Error("caminho do executável ilegível")));
  }
  std::error_code ec;
  // Symbolic links are resolved so that the stage folder sits beside the real file: with
  // /usr/bin/a linked to /opt/a/a it is /opt/a/.update. If resolving fails, the path is used as
  // given.
  fs::path resolved = fs::canonical(*exe, ec);
  return ec ? *exe : resolved.string();
}

Result<std::string> Updater::stageDirPath() const {
  auto exe = resolvedExecutable();
  if (!exe) return fail(exe.error());
  return (fs::path(*exe).parent_path() / ".update").string();
}

Result<> Updater::run(const UpdateSpec& spec) {
  if (spec.DownloadURL.empty()) return fail("download_url vazio");
  // Without a digest there is nothing to check the file against, so the run ends before any folder
  // is made or byte fetched.
  if (spec.SHA256.empty()) return fail("release sem sha256 — atualização recusada");
  if (auto ok = checkDownloadURL(spec.DownloadURL); !ok) return fail(ok.error());

  auto exe = resolvedExecutable();
  if (!exe) return fail(exe.error());
  const std::string stage = (fs::path(*exe).parent_path() / ".update").string();
  if (auto ok = makePrivateDir(stage); !ok) return fail(wrap("criar stage dir", ok.error()));

  const std::string newPath = (fs::path(stage) / newExeName()).string();
  d_.logger.info("[Updater] baixando versão {} de {}", spec.Version, spec.DownloadURL);
  if (auto ok = download(spec.DownloadURL, newPath, spec.SizeBytes); !ok) return fail(wrap("download", ok.error()));

  auto digest = sha256File(newPath);
  if (!digest) return fail(wrap("sha256", digest.error()));
  // The computed digest is lower-case and the announced one may not be, so both are folded. On a
  // mismatch the file is deleted before a copy of it can be made or started.
  if (lower(*digest) != lower(spec.SHA256)) {
    std::error_code ec;
    fs::remove(newPath, ec);
    return fail(errorf("sha256 não confere (esperado {}, obtido {}) — abortando", spec.SHA256, *digest));
  }
  d_.logger.info("[Updater] sha256 verificado com sucesso");

  const std::string applier = (fs::path(stage) / applierExeName()).string();
  // The applier gets a file of its own, so the process doing the swap runs from neither the target
  // it replaces nor the source it reads.
  if (auto ok = copyFile(newPath, applier); !ok) return fail(wrap("preparar applier", ok.error()));

  // Written before the applier starts, because the applier may stop this process at any time after
  // that. A failure is only logged: the update still goes ahead, but the next start has no marker
  // to confirm.
  if (auto ok = MarkPending(d_.buildVersion, spec.Version); !ok) {
    d_.logger.warn("[Updater] não consegui gravar marcador de update pendente: {}", ok.error());
  }

  auto pid = d_.startDetached({applier, "--apply-update", "--target", *exe, "--source", newPath}, stage);
  if (!pid) return fail(wrap("iniciar applier", pid.error()));
  d_.logger.info("[Updater] applier iniciado (pid={}) — o serviço será reiniciado na nova versão {}", *pid,
                 spec.Version);
  return {};
}

Result<> Updater::download(const std::string& url, const std::string& dest, std::int64_t expectedSize) {
  const std::string part = dest + ".part";
  // One deadline is shared by all hops, so a chain of redirects cannot stretch the total time;
  // each request gets what is left.
  const auto deadline = std::chrono::steady_clock::now() + kDownloadTimeout;
  std::string current = url;
  for (int hop = 0;; ++hop) {
    // Checked anew on each pass, so an https address cannot redirect to plain http on another
    // host.
    if (auto ok = checkDownloadURL(current); !ok) return fail(ok.error());
    auto file = platform::FileWriter::create(part, kPrivateExe);
    if (!file) return fail(file.error());
    std::int64_t written = 0;
    std::optional<Error> writeErr;
    bool oversize = false;
    int refusedStatus = 0;  // an answer that is neither the file nor a redirect to it

    HttpRequest req;
    req.method = "GET";
    req.url = current;
    // Never below 1 ms: a deadline already passed would otherwise give a zero or negative
    // time-out.
    req.timeout = std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                             deadline - std::chrono::steady_clock::now()));
    req.cancel = stop_.get_token();
    // The status is judged before the size: the body of a refusal (a 404 page
    // longer than the announced file) is not the download, nor is a redirect's.
    req.sink = [&](int status, std::string_view chunk) {
      if (status >= 300 && status < 400) return true;
      if (status != 200) {
        refusedStatus = status;
        return false;
      }
      // Tested before writing, so the part file never exceeds the announced size: with 1000
      // announced and 900 written, a chunk of 200 makes 1100 and aborts. A size of 0 or less turns
      // the test off.
      if (expectedSize > 0 && written + static_cast<std::int64_t>(chunk.size()) > expectedSize) {
        oversize = true;
        return false;
      }
      if (auto w = file->write(chunk); !w) {
        writeErr = w.error();
        return false;
      }
      written += static_cast<std::int64_t>(chunk.size());
      return true;
    };
    auto reply = d_.http.Do(req);
    // Closed before any path below removes or renames the part file; the result is kept because a
    // failed close can mean lost data.
    auto closed = file->close();
    auto abandon = [&](Error e) -> Result<> {
      std::error_code ec;
      fs::remove(part, ec);
      return fail(std::move(e));
    };
    // When the sink returns false, Do reports just a transport failure, so the reasons the sink
    // recorded are looked at before `reply`.
    if (refusedStatus != 0) return abandon(errorf("status {} ao baixar", refusedStatus));
    if (oversize) return abandon(errorf("tamanho maior que o anunciado ({} bytes)", expectedSize));
    if (writeErr) return abandon(*writeErr);
    if (!reply) return abandon(reply.error());
    // Hops 0 to 9 may follow a redirect. One that arrives at hop 10, or has no Location, falls
    // through to the status check and fails there.
    if (reply->status >= 300 && reply->status < 400 && !reply->location.empty() && hop < kMaxRedirects) {
      current = reply->location;
      std::error_code ec;
      fs::remove(part, ec);  // the redirect's own body is not the download
      continue;
    }
    if (reply->status != 200) return abandon(errorf("status {} ao baixar", reply->status));
    if (!closed) return abandon(closed.error());
    // The sink catches only a body that is too long; this catches one that ended short.
    if (expectedSize > 0 && written != expectedSize) {
      return abandon(errorf("tamanho não confere (esperado {}, obtido {})", expectedSize, written));
    }
    std::error_code ec;
    fs::remove(dest, ec);
    // The final name appears only after status, close and size have passed, so `dest` is never a
    // partial download. The rename overwrites `ec`, so a failed remove alone does not count.
    fs::rename(part, dest, ec);
    if (ec) return abandon(errorf("rename {}: {}", part, ec.message()));
    return {};
  }
}

Result<std::string> Updater::sha256File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(errorf("open {}: {}", path, std::strerror(errno)));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail("sha256: init failed");
  char buf[64 * 1024];
  while (in) {
    in.read(buf, sizeof buf);
    // The last read usually falls short and sets the fail state, yet its bytes still count: 100000
    // bytes arrive as 65536 and then 34464. Hence gcount and not the stream state decides.
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(in.gcount()));
  }
  // End of file also ends the loop; only bad() tells a real read error from it.
  if (in.bad()) return fail(errorf("read {}", path));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

Result<> Updater::copyFile(const std::string& source, const std::string& dest) {
  auto data = readFile(source);
  if (!data) return fail(errorf("open {}: {}", source, std::strerror(errno)));
  return platform::writeFile(dest, *data, kPrivateExe);
}

Result<> Updater::MarkPending(const std::string& from, const std::string& to) {
  auto stage = stageDirPath();
  if (!stage) return fail(stage.error());
  // Repeated here although run has already made the folder, so that MarkPending also works when
  // called by itself.
  if (auto ok = makePrivateDir(*stage); !ok) return fail(ok.error());
  return platform::writeFile((fs::path(*stage) / kPendingMarker).string(), toJsonText(json(Applied{from, to, ""})), kPrivateFile);
}

// With a marker from 1.4.0 to 1.5.0, a start as 1.4.0 returns nothing and keeps it, since the swap
// may still come. A start as 1.5.0 stamps the time, writes the applied marker and removes the
// pending one, so later starts do not report the update again.
std::optional<Applied> Updater::ConfirmApplied(const std::string& runningVersion) {
  auto stage = stageDirPath();
  if (!stage) return std::nullopt;
  const std::string pending = (fs::path(*stage) / kPendingMarker).string();
  auto text = readFile(pending);
  if (!text) return std::nullopt;
  std::optional<Applied> read;
  if (auto j = readJson(*text)) {
    try {
      read = j->get<Applied>();
    } catch (const std::exception&) {
    }
  }
  // A marker that cannot be parsed could never be confirmed, so it is deleted instead of being
  // read again at every start.
  if (!read) {
    std::error_code ec;
    fs::remove(pending, ec);
    return std::nullopt;
  }
  Applied rec = std::move(*read);
  if (rec.To.empty() || rec.To != runningVersion) return std::nullopt;
  rec.At = formatRFC3339Local(d_.now());
  (void)platform::writeFile((fs::path(*stage) / kAppliedMarker).string(), toJsonText(json(rec)), kPrivateFile);
  std::error_code ec;
  // Removed only after the applied marker was written; a process ending between the two steps
  // leaves the pending marker for the next start.
  fs::remove(pending, ec);
  return rec;
}

std::optional<Applied> Updater::LastApplied() const {
  auto stage = stageDirPath();
  if (!stage) return std::nullopt;
  auto text = readFile((fs::path(*stage) / kAppliedMarker).string());
  if (!text) return std::nullopt;
  try {
    auto read = readJson(*text);
    if (!read) return std::nullopt;
    Applied rec = read->get<Applied>();
    // ConfirmApplied stamps the time before it writes, so a record without one does not count as
    // applied.
    if (rec.At.empty()) return std::nullopt;
    return rec;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void confirmAppliedAtStart(Updater& updater, Logger& logger, const std::string& runningVersion) {
  if (auto rec = updater.ConfirmApplied(runningVersion)) {
    logger.info("[Update] auto-update aplicado com sucesso: {} → {}", rec->From, rec->To);
  }
}

// The values follow the field order of UpdateSpec. The first three are all strings, so a swapped
// pair would still compile.
UpdateSpec specFor(const UpdateState::Info& info) {
  return UpdateSpec{info.DownloadURL, info.SHA256, info.Latest, info.SizeBytes};
}

// Calling this repeatedly is harmless, as TriggerAsync drops a request while busy_ is set. A
// missing digest is not filtered here; run refuses it and logs the reason.
void maybeAutoUpdate(Updater& updater, const UpdateState::Info& info) {
  if (info.AutoUpdateEnabled && info.Available && !info.DownloadURL.empty()) updater.TriggerAsync(specFor(info));
}

}  // namespace livanto
