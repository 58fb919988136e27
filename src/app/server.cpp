#include "app/server.h"

#include <iostream>

#include "admin/health.h"
#include "admin/http_server.h"
#include "host/logger.h"
#include "host/store.h"

namespace livanto {

Server::Server(Logger& logger, Config cfg)
    : logger_(logger), cfg_(std::move(cfg)), mode_(cfg_.Mode), broadcaster_(std::make_shared<NoopBroadcaster>()) {}

Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::New(Logger& logger, const Config& cfg) {
  std::unique_ptr<Server> s(new Server(logger, cfg));

  // 1. HTTP frame: the listener is made now and binds only in Start.
  s->http_ = std::make_unique<http::HttpServer>(logger, [srv = s.get()](http::Request& r) { return srv->handle(r); });

  // 2. Confirmation of a just-applied self-update: joins here with the updater.

  // 3. Middleware, in the order every request passes it.
  s->pipeline_ = http::AdminPipeline(logger, s->cfg_, std::cout, s->requestLogMu_);

  // 4. Field cipher from Config.EncryptionKey ("inicializar cipher: %w"): joins
  //    here with its implementation; the registries and credentials need it.

  // 5. The store and its schema.
  auto store = InitDatabase(s->cfg_.DBPath, logger);
  if (!store) return fail(store.error());
  s->store_ = std::move(*store);

  // 6. Connection and integration registries, then ReEncryptLegacyPasswords.
  // 7. CDCEngine and SetupCDCTables.
  // 8. SyncLogger and SetupLogTable.
  // 9. Worker credentials table (with the cipher), then the
  //    "[CONFIG] Multi-integration mode..." line.
  // 10. SyncWorker with broadcaster_ and the SyncLogger, started.
  // 11. Dispatchers into dispatchers_, each Start()ed in order: poll, heartbeat,
  //     sales, customer, channel, purge, reconcile, nightly resync.
  // 12. ImageUploader, started.
  // 13. WebSocket broadcaster: replaces broadcaster_ and starts its fan-out.

  // 14. Routes.
  admin::HealthDeps health{.mode = s->mode_,
                           .dbPath = s->cfg_.DBPath,
                           .startedAt = admin::processStartTime(),
                           .sources = {std::make_shared<admin::IntegrationCounts>(*s->store_)}};
  admin::registerHealthRoutes(s->router_, std::move(health));

  return s;
}

http::Response Server::handle(http::Request& req) const {
  return pipeline_.run(req, [this](http::Request& r) { return router_.dispatch(r); });
}

Result<> Server::Listen(const std::string& addr) {
  // Without a token, a listener reachable from the network would hand the whole
  // admin API to anyone who can reach the port.
  std::string host = addr.substr(0, addr.rfind(':'));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  bool tokenSet = cfg_.LocalToken.find_first_not_of(" \t\r\n") != std::string::npos;
  if (!http::isLoopbackHost(host) && !tokenSet) {
    logger_.error(
        "[security] SYNC_BIND_HOST={} não é loopback e SYNC_LOCAL_TOKEN não está configurado — API local não "
        "iniciada",
        host);
    return fail(errorf("bind host {} refused: not loopback and SYNC_LOCAL_TOKEN is not set", host));
  }
  return http_->Listen(addr);
}

Result<> Server::Serve() { return http_->Serve(); }

unsigned short Server::port() const { return http_->port(); }

Result<> Server::Start(const std::string& addr) {
  if (auto r = Listen(addr); !r) return r;
  return Serve();
}

Result<> Server::Shutdown(std::chrono::milliseconds limit) { return http_->Shutdown(limit); }

}  // namespace livanto
