/*
 * Sends the central service the list of order codes that still exist in the ERP, so that it can
 * tell which orders were deleted. Reconciler does one snapshot for one integration: it reads the
 * codes, checks them, posts them and returns the central answer or a failure with a status.
 * ReconcileDispatcher owns a background thread that waits a first delay and then, at a fixed
 * interval, runs a snapshot for each active integration. Start launches that thread if the setting
 * allows it, and Stop ends and joins it.
 */
#include "capture/reconcile.h"

#include <vector>

#include <fmt/format.h>

#include "base/json_read.h"
#include "base/logger.h"
#include "base/quote.h"
#include "base/text.h"
#include "base/time_util.h"
#include "capture/record_json.h"
#include "central/central_api.h"
#include "central/http_client.h"

namespace livanto {
namespace {

// Of a reply that cannot be read, the log line shows this much.
constexpr std::size_t kUnreadableShownBytes = 200;

ReconcileResult failed(int status, std::string message) {
  return std::unexpected(ReconcileFailure{status, std::move(message)});
}

}  // namespace

bool autoReconcileEnabled(const std::optional<std::string>& value) { return settingSwitchOn(value); }

// A missing, unreadable or negative value gives the default, so "-3" does. Zero is accepted as it
// is and means no buffer.
std::int64_t reconcileBufferHours(const std::optional<std::string>& value) {
  if (!value) return kDefaultReconcileBufferHours;
  auto v = parseInteger(*value);
  if (!v || *v < 0) return kDefaultReconcileBufferHours;
  return *v;
}

// A failure means that no usable central answer was obtained, and its status says where the run
// ended. The ERP is read before the credentials are checked, so an unpaired integration still
// costs a full read.
ReconcileResult Reconciler::runReconcileSnapshot(const std::string& integrationId, std::string_view type,
                                                 std::optional<std::int64_t> bufferHours) {
  if (type.empty()) type = kReconcileDeletedOrders;
  // Whatever the type, the snapshot is the list of order codes: another kind
  // would have the central service judge other records against it.
  if (type != kReconcileDeletedOrders) return failed(400, fmt::format("tipo de reconciliação não suportado: {}", type));

  auto integ = d_.integrations.getIntegration(integrationId);
  if (!integ) return failed(404, "Integration not found");
  auto conn = d_.integrations.getConnection(integ->ConnectionID);
  if (!conn) return failed(400, "Connection not found");

  // This block bounds the life of the ERP connection; only the codes leave it.
  std::vector<std::string> codes;
  {
    auto opened = d_.integrations.openErp(*conn, integ->Database, ErpOpenOptions{.lockWait = kErpLockWait});
    if (!opened) return failed(400, fmt::format("Falha ao conectar no Norvix: {}", opened.error()));
    // Closed as soon as the codes are read: the central call may take a minute.
    erp::ClosingDB erp(*opened);
    auto rows = erp->query("SELECT codigo_geral FROM orcamento WHERE codigo_geral IS NOT NULL AND codigo_geral != ''");
    if (!rows) return failed(500, fmt::format("Falha ao ler orçamentos: {}", rows.error()));
    while ((*rows)->next()) {
      const auto& code = (*rows)->row().raw(0);
      if (code && !code->empty()) codes.push_back(*code);
    }
    // A stream that broke off mid-way would send a partial list, and every order
    // missing from it would count as deleted.
    if (auto e = (*rows)->err(); !e) return failed(500, fmt::format("Falha ao ler orçamentos: {}", e.error()));
  }
  // An empty list would make every order look deleted, so it is refused here and nothing is
  // posted.
  if (codes.empty()) return failed(422, "Nenhum orçamento encontrado no Norvix — reconciliação abortada por segurança.");

  auto creds = d_.loadCredentials(integrationId);
  // A failed load, absent credentials and a blank key all end in the same message.
  if (!creds || !*creds || (*creds)->APIKey.empty())
    return failed(400, "Worker não pareado com a API central para esta integração");

  // Taken now because the codes are moved into the body below, and the log line still needs their
  // number.
  const std::size_t count = codes.size();
  Record body;
  body.set("type", std::string(type));
  body.set("existing_external_ids", TextList(std::move(codes)));
  // Without a value the key is left out of the body altogether, not sent as zero.
  if (bufferHours) body.set("buffer_hours", *bufferHours);
  auto encoded = body.json();
  if (!encoded) return failed(500, encoded.error().message);

  CentralWorkerAPI api(d_.http, (*creds)->CentralAPIURL, (*creds)->WorkerID, (*creds)->APIKey);
  auto reply = api.PostEncoded("reconciliation-snapshot", std::move(*encoded), d_.timeout);
  if (!reply) {
    if (reply.error().is(kErrBadRequest)) return failed(500, reply.error().message);
    if (reply.error().is(kErrCutShort)) {
      d_.log.warn("[reconcile] integration={} resposta da API central incompleta: {}", integrationId, reply.error());
      return failed(502, "Falha ao contatar a API central: a resposta chegou incompleta (a conexão foi fechada "
                         "antes do fim)");
    }
    return failed(502, fmt::format("Falha ao contatar a API central: {}", reply.error()));
  }
  // A reply cut at the cap is not the central service's answer: what it would
  // have said past the cap is unknown.
  if (reply->truncated) {
    d_.log.warn("[reconcile] integration={} resposta da API central maior que o limite (status={}): {}",
                integrationId, reply->status,
                quoteText(std::string_view(reply->body).substr(0, kUnreadableShownBytes)));
    return failed(502, fmt::format("Falha ao contatar a API central: resposta maior que {} MiB",
                                   kMaxWorkerReplyBytes / (1024 * 1024)));
  }
  d_.log.info("[reconcile] integration={} type={} snapshot={} central_status={}", integrationId, type, count,
              reply->status);
  // The agent does not read the answer; whether it is JSON only decides how it
  // is labelled when relayed.
  const bool json = static_cast<bool>(checkJson(reply->body));
  // An error status from the central service, such as 409, is still returned as an answer and not
  // as a failure, so callers must look at the status. The JSON check has to come before this line,
  // which moves the body away.
  return ReconcileAnswer{reply->status, std::move(reply->body), json};
}

ReconcileDispatcher::ReconcileDispatcher(ReconcileDispatcherDeps deps) : d_(std::move(deps)) {
  // Later code calls `settings` without a test, and calling an empty std::function would throw.
  if (!d_.settings) d_.settings = fixedSettings({});
}

ReconcileDispatcher::~ReconcileDispatcher() { Stop(); }

// Does nothing while a thread is held. The switch is read only here, so changing it does not
// affect a running loop.
void ReconcileDispatcher::Start() {
  if (loop_.joinable()) return;
  if (!autoReconcileEnabled(d_.settings("SYNC_AUTO_RECONCILE"))) {
    d_.log.warn(
        "[auto-reconcile] DESLIGADO via SYNC_AUTO_RECONCILE — vendas cujo orçamento foi excluído no Norvix sem "
        "tombstone entregue vão continuar segurando estoque até alguém rodar a reconciliação manual no painel");
    return;
  }
  loop_ = std::jthread([this](std::stop_token st) { loop(st); });
}

// The join waits for the snapshot in progress, since a pass looks at the stop request only between
// integrations. Afterwards the thread is no longer joinable, so a second call, such as the
// destructor's, returns at once.
void ReconcileDispatcher::Stop() {
  if (!loop_.joinable()) return;
  loop_.request_stop();
  loop_.join();
}

void ReconcileDispatcher::loop(std::stop_token st) {
  d_.log.info("[auto-reconcile] ativo — intervalo={} buffer={}h (primeira execução em {})", durationText(kInterval),
              reconcileBufferHours(d_.settings("SYNC_RECONCILE_BUFFER_HOURS")), durationText(kFirstDelay));
  // An exception that left the thread function would end the process. Caught here, it costs only
  // this pass and the next one runs as usual.
  auto pass = [&] {
    try {
      runOnce(st);
    } catch (const std::exception& e) {
      d_.log.error("[auto-reconcile] passada falhou: {}", e.what());
    } catch (...) {
      d_.log.error("[auto-reconcile] passada falhou");
    }
  };
  std::shared_ptr<Ticker> first = tickerOr(d_.firstDelay, kFirstDelay);
  if (!first->wait(st)) return;
  pass();
  // The interval ticker is obtained only after the first pass. A wait that returns false ends the
  // loop.
  std::shared_ptr<Ticker> every = tickerOr(d_.ticker, kInterval);
  while (every->wait(st)) pass();
}

void ReconcileDispatcher::runOnce(std::stop_token stop) {
  auto all = d_.reconciler.integrations().listIntegrations();
  if (!all) {
    d_.log.warn("[auto-reconcile] listar integrações: {}", all.error());
    return;
  }
  // Read once per pass: a changed setting takes effect at the next pass, and all integrations of
  // one pass get the same buffer.
  const std::int64_t buffer = reconcileBufferHours(d_.settings("SYNC_RECONCILE_BUFFER_HOURS"));
  for (const auto& integ : *all) {
    if (stop.stop_requested()) return;
    if (integ.Status != "active") continue;
    auto r = d_.reconciler.runReconcileSnapshot(integ.ID, kReconcileDeletedOrders, buffer);
    // None of the three outcomes leaves the loop, so one integration's failure does not keep the
    // others from their snapshot.
    if (!r) {
      d_.log.warn("[auto-reconcile] integration={} falhou (status={}): {}", integ.ID, r.error().status,
                  r.error().message);
    } else if (r->status < 300) {
      d_.log.info(
          "[auto-reconcile] integration={} snapshot enviado (status={}) — lote pendente aguarda aprovação de "
          "super_admin",
          integ.ID, r->status);
    } else {
      std::string_view body = r->body;
      // The ellipsis is added only when something was cut off, so a reader of the log can tell a
      // short reply from a shortened one.
      std::string shown(body.substr(0, kBodyLogBytes));
      if (body.size() > kBodyLogBytes) shown += "…";
      d_.log.warn("[auto-reconcile] integration={} API central respondeu {}: {}", integ.ID, r->status, shown);
    }
  }
}

}  // namespace livanto
