/*
 * Builds the Config from environment variables after filling gaps in the environment from .env
 * files. Load and LoadEncryptionKey both run loadDotEnv first and then resolvePaths, which settles
 * the database path before the key because the key file lives in the database's folder. Failures
 * come back as Result errors, wrapped with the name of the path or key variable being resolved.
 * The Base64 functions serve the key variable, the key file and the key export alike.
 */
#include "host/config.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/text.h"

#include "platform/files.h"
#include "platform/process.h"

namespace livanto {
namespace {

namespace fs = std::filesystem;

// An unset variable and an empty one both give the default; values are used as
// they stand (no trimming).
std::string envOr(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : std::string(def);
}

// The raw value of a variable; set to the empty text is "", unset is nullopt.
std::optional<std::string> envRaw(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

SettingsReader jobSettingsAtLoad() {
  std::map<std::string, std::string, std::less<>> values;
  for (const char* name : kJobSettings)
    if (auto v = envRaw(name)) values.emplace(name, std::move(*v));
  return fixedSettings(std::move(values));
}

// Maps a Base64 character to its 6-bit value, such as 'a' to 26 and '0' to 52. '=' gives -1 like
// any other outsider, so the decoder must deal with padding before it calls this.
int decodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error corrupt(std::size_t at) { return errorf("illegal base64 data at input byte {}", at); }

// Writes the key beside the database without ever leaving a partial file or
// replacing one that another process wrote meanwhile.
Result<> persistKey(const std::string& path, const std::string& text) {
  return platform::createFileDurably(path, text, 0600);
}

Result<std::string> decodeKey(const std::string& text) {
  auto raw = base64Decode(text);
  if (!raw) return fail(wrap("base64 inválido", raw.error()));
  if (raw->size() != 32) return fail(errorf("chave deve ter 32 bytes (got {})", raw->size()));
  return *raw;
}

Result<std::string> readKeyFile(const std::string& path) {
  auto text = platform::readFile(path);
  if (!text) return fail(text.error());
  // Blanks around the key are cut first because the decoder skips line ends but rejects spaces.
  return decodeKey(std::string(trimBlanks(*text)));
}

struct Resolved {
  std::string dbPath;
  ResolvedKey key;
};

Result<Resolved> resolvePaths(const ConfigPaths& paths) {
  auto db = resolveDBPath(envOr("SYNC_DB_PATH", ""), paths);
  if (!db) return fail(wrap("resolver SYNC_DB_PATH", db.error()));
  // Needs the path resolved above, whose parent folder resolveDBPath has already created, so that
  // a new key file has somewhere to go.
  auto key = resolveEncryptionKey(envOr("SYNC_ENCRYPTION_KEY", ""), fs::path(*db).parent_path().string());
  if (!key) return fail(wrap("resolver SYNC_ENCRYPTION_KEY", key.error()));
  return Resolved{*db, *key};
}

}  // namespace

ConfigPaths ConfigPaths::Process() {
  ConfigPaths p;
  p.exePath = platform::executablePath().value_or("");
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (!ec) p.workDir = cwd.string();
  const char* tmp = std::getenv("TMPDIR");
  p.tempDir = (tmp && *tmp) ? tmp : "/tmp";
  return p;
}

std::string base64Encode(const std::string& raw) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. For 32 bytes that is 4 * 11 + 1 = 45; the resize below drops the NUL
  // and leaves 44.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<std::string> base64Decode(const std::string& src) {
  // Line ends are skipped wherever they are; everything else must be the
  // alphabet in quanta of four, padded with '='.
  std::string out;
  std::size_t si = 0;
  auto skipNL = [&] {
    while (si < src.size() && (src[si] == '\r' || src[si] == '\n')) ++si;
  };
  // Each pass packs one quantum of four characters into 24 bits and emits up to three bytes. Input
  // may end only between quanta or after padding. "TWE=" holds the values 19, 22 and 4, stops with
  // j at 3 and yields the two bytes "Ma".
  while (true) {
    int vals[4];
    int j = 0;
    std::size_t quantumStart = si;
    bool padded = false;
    for (; j < 4; ++j) {
      skipNL();
      if (j == 0) quantumStart = si;
      if (si == src.size()) {
        if (j == 0) return out;
        return fail(corrupt(quantumStart));
      }
      char c = src[si++];
      if (c == '=') {
        // One character carries only 6 bits, less than a byte, so padding cannot come before the
        // third place.
        if (j < 2) return fail(corrupt(si - 1));
        // With j at 2 a second '=' must follow, possibly after line ends; with j at 3 the one just
        // read completes the quantum.
        if (j == 2) {
          skipNL();
          if (si == src.size() || src[si] != '=') return fail(corrupt(si == src.size() ? src.size() : si));
          ++si;
        }
        skipNL();
        if (si < src.size()) return fail(corrupt(si));
        padded = true;
        break;
      }
      int v = decodeChar(c);
      if (v < 0) return fail(corrupt(si - 1));
      vals[j] = v;
    }
    // n counts the data characters of the quantum, and n - 1 bytes come out of it.
    const int n = padded ? j : 4;
    const unsigned bits = (static_cast<unsigned>(vals[0]) << 18) | (static_cast<unsigned>(vals[1]) << 12) |
                          (n > 2 ? static_cast<unsigned>(vals[2]) << 6 : 0u) | (n > 3 ? static_cast<unsigned>(vals[3]) : 0u);
    out.push_back(static_cast<char>((bits >> 16) & 0xff));
    if (n > 2) out.push_back(static_cast<char>((bits >> 8) & 0xff));
    if (n > 3) out.push_back(static_cast<char>(bits & 0xff));
    if (padded) return out;
  }
}

int resolveBatchSize(const char* batchSize, const char* env) {
  if (batchSize != nullptr) {
    std::string_view s(batchSize);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    long long n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The whole text must be consumed, so "500x" falls through to the defaults, as does a number
    // too large for long long, which sets ec.
    if (ec == std::errc() && end == s.data() + s.size() && !s.empty() && n > 0 && n <= INT32_MAX)
      return static_cast<int>(n);
  }
  if (env != nullptr && asciiLower(env) == "development") return 5000;
  return 500;
}

bool isDecimalInteger(const std::string& s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

void applyEnvFile(const std::string& path) {
  std::ifstream f(path);
  if (!f) return;
  std::string raw;
  while (std::getline(f, raw)) {
    std::string line(trimBlanks(raw));
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key(trimBlanks(std::string_view(line).substr(0, eq)));
    std::string val(trimBlanks(std::string_view(line).substr(eq + 1)));
    // The size test keeps a value made of one lone quote character from being taken as a quoted
    // pair.
    if (val.size() >= 2 && ((val.front() == '"' && val.back() == '"') || (val.front() == '\'' && val.back() == '\'')))
      val = val.substr(1, val.size() - 2);
    // A name that setenv cannot hold is no variable at all.
    if (key.empty()) continue;
    // This check creates the precedence: a key from the real environment or from an earlier file
    // is already present when a later file offers it, so the call order in loadDotEnv matters.
    if (std::getenv(key.c_str()) != nullptr) continue;  // present, even when empty
    platform::setEnvIfUnset(key, val);
  }
}

void loadDotEnv(const ConfigPaths& paths) {
  if (!paths.exePath.empty()) {
    fs::path dir = fs::path(paths.exePath).parent_path();
    applyEnvFile((dir / ".env").string());
    applyEnvFile((dir / "data" / ".env").string());
  }
  if (!paths.workDir.empty()) applyEnvFile((fs::path(paths.workDir) / ".env").string());
}

// Nullopt makes resolveDBPath fall back to the working folder. It is the answer for an executable
// under the temporary folder or the build scratch area, compared in lower case; the returned path
// keeps its own case.
std::optional<std::string> installedDataDir(const ConfigPaths& paths) {
  if (paths.exePath.empty()) return std::nullopt;
  std::error_code ec;
  fs::path exe = fs::absolute(paths.exePath, ec);
  if (ec) return std::nullopt;
  const std::string exeLower = asciiLower(exe.lexically_normal().string());
  if (!paths.tempDir.empty()) {
    fs::path tmp = fs::absolute(paths.tempDir, ec);
    if (!ec) {
      std::string t = asciiLower(tmp.lexically_normal().string());
      while (t.size() > 1 && t.back() == '/') t.pop_back();
      // The added slash makes the match end at a folder boundary: with /tmp as the temporary
      // folder, /tmp/x/agent matches and /tmpfoo/agent does not.
      if (exeLower.rfind(t + "/", 0) == 0) return std::nullopt;
    }
  }
  if (exeLower.find(kBuildScratchMarker) != std::string::npos) return std::nullopt;
  return (exe.parent_path() / "data").string();
}

Result<std::string> resolveDBPath(const std::string& envValue, const ConfigPaths& paths) {
  fs::path p;
  if (!envValue.empty()) {
    p = envValue;
    if (p.is_relative()) {
      if (paths.workDir.empty()) return fail("getwd: working folder unknown");
      p = fs::path(paths.workDir) / p;
    }
  } else if (auto data = installedDataDir(paths)) {
    p = fs::path(*data) / "merivo.db";
  } else {
    if (paths.workDir.empty()) return fail("getwd: working folder unknown");
    p = fs::path(paths.workDir) / "merivo.db";
  }
  // Normalized before the parent is taken, so a path such as a/../b.db does not create the folder
  // a.
  p = p.lexically_normal();
  const fs::path dir = p.parent_path();
  // Every new folder gets 0755 whatever the umask.
  if (auto made = platform::createDirectories(dir.string(), 0755); !made) return fail(made.error());
  return p.string();
}

// A key from the variable leaves path empty, which LoadEncryptionKey reports as fromEnv. A
// malformed variable is an error and does not fall back to the key file.
Result<ResolvedKey> resolveEncryptionKey(const std::string& envValue, const std::string& dbDir) {
  if (!envValue.empty()) {
    auto k = decodeKey(envValue);
    if (!k) return fail(k.error());
    return ResolvedKey{*k, ""};
  }
  const std::string path = (fs::path(dbDir) / "encryption.key").string();
  // The second attempt serves a lost creation race, when the file is there to be read. If creation
  // clashes again with no file to be seen, the loop ends in the error below.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::error_code ec;
    // symlink_status also sees a dangling link, which exists alone reports as absent; such a path
    // then fails as unreadable instead of getting a new key.
    if (fs::exists(fs::symlink_status(path, ec)) || fs::exists(path, ec)) {
      auto k = readKeyFile(path);
      // A bad key file is reported and left alone: a fresh key in its place could not decipher the
      // passwords stored under the old one.
      if (!k) return fail(k.error());
      return ResolvedKey{*k, path};
    }
    std::string raw(32, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), 32) != 1) return fail("crypto/rand: RAND_bytes failed");
    auto w = persistKey(path, base64Encode(raw));
    if (w) return ResolvedKey{raw, path};
    // Another process wrote its key first: that one is the key, read it back.
    if (w.error().is(platform::kErrFileExists)) continue;
    return fail(wrap(fmt::format("persistir chave em {}", path), w.error()));
  }
  return fail(errorf("persistir chave em {}: file appeared and vanished", path));
}

Result<Config> Load(const ConfigPaths& paths) {
  // Has to come before the first variable is read, since it puts the .env values into the
  // environment.
  loadDotEnv(paths);
  Config cfg;
  cfg.Mode = envOr("SYNC_MODE", "desktop");
  cfg.Port = envOr("SYNC_PORT", "5030");
  cfg.BindHost = envOr("SYNC_BIND_HOST", "127.0.0.1");
  cfg.AdminPassword = envOr("SYNC_ADMIN_PASSWORD", "");
  cfg.LocalToken = envOr("SYNC_LOCAL_TOKEN", "");
  cfg.DevFrontendPort = envOr("SYNC_DEV_FRONTEND_PORT", "");
  cfg.CorsOrigins = envOr("CORS_ORIGINS", "");
  cfg.BatchSize = resolveBatchSize(std::getenv("SYNC_BATCH_SIZE"), std::getenv("SYNC_ENV"));
  cfg.CentralAPIURL = std::string(trimBlanks(envOr("SYNC_CENTRAL_API_URL", "")));
  cfg.Settings = jobSettingsAtLoad();
  // Checked before any folder or file is created.
  if (!isDecimalInteger(cfg.Port)) return fail(errorf("SYNC_PORT inválido: {:?}", cfg.Port));
  auto r = resolvePaths(paths);
  if (!r) return fail(r.error());
  cfg.DBPath = r->dbPath;
  cfg.EncryptionKey = r->key.key;
  return cfg;
}

// Does not look at SYNC_PORT, so the key can be exported even when the port setting would make
// Load fail.
Result<EncryptionKeyInfo> LoadEncryptionKey(const ConfigPaths& paths) {
  loadDotEnv(paths);
  auto r = resolvePaths(paths);
  if (!r) return fail(r.error());
  EncryptionKeyInfo info;
  info.keyBase64 = base64Encode(r->key.key);
  info.fromEnv = r->key.path.empty();
  info.path = r->key.path;
  return info;
}

}  // namespace livanto
