#pragma once
// The settings read once at start from the environment and the .env files
// (environment wins; then .env beside the executable, in its data folder, then in
// the working folder; the first file that sets a key wins).
#include <string>

#include "host/error.h"

namespace livanto {

struct Config {
  std::string Mode = "desktop";  // "desktop" or "server"
  std::string Port = "5030";     // text: the --port option is taken literally
  std::string BindHost = "127.0.0.1";
  std::string DBPath;
  std::string EncryptionKey;     // exactly 32 bytes
  std::string AdminPassword;     // no built-in value: empty refuses reset and reconcile
  std::string LocalToken;        // SYNC_LOCAL_TOKEN, optional
  std::string DevFrontendPort;   // SYNC_DEV_FRONTEND_PORT as read; "" means 3000
  std::string CorsOrigins;       // CORS_ORIGINS as read: extra origins, comma-separated
};

}  // namespace livanto
