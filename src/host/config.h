#pragma once
// The settings read once at start from the environment and the .env files
// (environment wins; then .env beside the executable, in its data folder, then in
// the working folder; the first file that sets a key wins). Load also fixes where
// the SQLite database lives and provides the field cipher's 32-byte key, creating
// encryption.key beside the database when no variable supplies one.
//
// Loading writes the .env values into the process environment, so call it from
// the main thread before other threads start.
#include <optional>
#include <string>

#include "base/error.h"
#include "base/settings.h"

namespace livanto {

struct Config {
  std::string Mode = "desktop";  // "desktop" or "server"
  std::string Port = "5030";     // text: the --port option is taken literally
  std::string BindHost = "127.0.0.1";
  std::string DBPath;            // absolute
  std::string EncryptionKey;     // exactly 32 bytes
  std::string AdminPassword;     // no built-in value: empty refuses reset and reconcile
  std::string LocalToken;        // SYNC_LOCAL_TOKEN, optional
  std::string DevFrontendPort;   // SYNC_DEV_FRONTEND_PORT as read; "" means 3000
  std::string CorsOrigins;       // CORS_ORIGINS as read: extra origins, comma-separated
  int BatchSize = 500;           // rows per upload batch: resolveBatchSize of SYNC_BATCH_SIZE, SYNC_ENV
  // SYNC_CENTRAL_API_URL trimmed: the central service of an integration whose
  // credentials name none; empty means kDefaultCentralURL.
  std::string CentralAPIURL;
  // The scheduled jobs' own settings (kJobSettings) as they stood at load, for the
  // nightly resync and the automatic reconciliation; a variable set to the empty
  // text reads as "", an unset one as nullopt. Empty means none is set.
  SettingsReader Settings;
};

// The variables the scheduled jobs read through Config::Settings.
inline constexpr const char* kJobSettings[] = {"SYNC_NIGHTLY_RESYNC", "SYNC_NIGHTLY_RESYNC_WINDOW",
                                               "SYNC_NIGHTLY_RESYNC_ENTITIES", "SYNC_AUTO_RECONCILE",
                                               "SYNC_RECONCILE_BUFFER_HOURS"};

// SYNC_BATCH_SIZE when it is a decimal integer above 0 (one leading "+" allowed)
// within 32 bits; else 5000 when SYNC_ENV is "development" in any case; else 500.
// Null stands for an unset variable.
int resolveBatchSize(const char* batchSize, const char* env);

// Where the process stands; injected by tests. An empty exePath or workDir means
// that path could not be found.
struct ConfigPaths {
  std::string exePath;  // absolute path of the running executable
  std::string workDir;  // the working folder
  std::string tempDir;  // the system's temporary folder ($TMPDIR or /tmp)

  static ConfigPaths Process();
};

// Executables produced into this marker's folder (CMake's scratch area of the
// build folder) are never taken for an installed agent.
inline constexpr const char* kBuildScratchMarker = "/cmakefiles/";

Result<Config> Load(const ConfigPaths& paths = ConfigPaths::Process());

struct EncryptionKeyInfo {
  std::string keyBase64;  // standard Base64 of the 32 bytes
  bool fromEnv = false;   // SYNC_ENCRYPTION_KEY supplied it
  std::string path;       // the key file; empty when fromEnv
};

// Resolves the database path and the key exactly as Load does (creating the
// database folder and the key file when missing); errors are wrapped the same way.
Result<EncryptionKeyInfo> LoadEncryptionKey(const ConfigPaths& paths = ConfigPaths::Process());

// The pieces, exposed for tests.
void loadDotEnv(const ConfigPaths& paths);
void applyEnvFile(const std::string& path);
// `data` under the executable's folder when the executable counts as installed.
std::optional<std::string> installedDataDir(const ConfigPaths& paths);
Result<std::string> resolveDBPath(const std::string& envValue, const ConfigPaths& paths);
struct ResolvedKey {
  std::string key;   // 32 raw bytes
  std::string path;  // key file; empty when taken from the variable
};
Result<ResolvedKey> resolveEncryptionKey(const std::string& envValue, const std::string& dbDir);
// The decimal-integer test of SYNC_PORT: an optional sign, then digits.
bool isDecimalInteger(const std::string& s);

// Standard Base64 with padding. Decoding is strict (as the key file demands): the
// error names the first offending byte.
std::string base64Encode(const std::string& raw);
Result<std::string> base64Decode(const std::string& text);

}  // namespace livanto
