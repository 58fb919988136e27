/*
 * Tells the central service which watched orders have been invoiced or cancelled in the ERP. Run()
 * refills the watch list from the ERP, starts a clean-up thread and then repeats cycle(), which
 * lists order ids, looks up their outcome in three queries, posts the results and takes the
 * reported orders off the list. The removal comes after a successful post, so an order whose
 * report failed stays on the list for another attempt. The watch list is used by both the cycles
 * and the clean-up thread.
 */
#include "inbound/nf_confirmation_puller.h"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>

#include "base/logger.h"
#include "base/text.h"

namespace livanto::inbound {
namespace {

// A NULL column reads as 0; an error remains for a value that cannot be read as an integer.
Result<std::int64_t> intAt(const erp::Row& r, std::size_t i) {
  auto v = r.i64(i);
  if (!v) return fail(v.error());
  return v->value_or(0);
}

// queryInvoices() reads these columns by position, from 0 for nf.id to 13 for valor_nota, so
// adding or moving one means changing the indexes there. The COALESCE calls turn NULLs into empty
// text or 0.
constexpr std::string_view kInvoiceQueryHead =
    "SELECT nf.id, nf.orcamento_id, COALESCE(nf.numero, 0) AS numero, COALESCE(nf.chave_acesso, '') AS chave_acesso,"
    " COALESCE(nf.serie_nfe, '') AS serie_nfe, COALESCE(nf.modelo, '') AS modelo, COALESCE(nf.tipo, '') AS tipo,"
    " COALESCE(nf.situacao, '') AS situacao, COALESCE(nf.protocolo, '') AS protocolo,"
    " COALESCE(nf.protocolo_dh, '') AS protocolo_dh, COALESCE(nf.cstat, 0) AS cstat,"
    " COALESCE(DATE_FORMAT(nf.data_emissao, '%Y-%m-%d'), '') AS data_emissao,"
    " COALESCE(nf.justificativa_cancelamento, '') AS justificativa_cancelamento,"
    " COALESCE(nf.valor_nota, 0) AS valor_nota FROM nota_fiscal nf INNER JOIN ( SELECT orcamento_id, MAX(id) AS"
    " latest_id FROM nota_fiscal WHERE orcamento_id IN (";
// The status filter is applied after the newest outgoing invoice of each order was picked. If
// invoice 10 is authorised and a later invoice 12 is still pending, the order gives no row until
// 12 reaches one of these states.
constexpr std::string_view kInvoiceQueryTail =
    ") AND tipo = 'Saida' GROUP BY orcamento_id ) latest ON latest.orcamento_id = nf.orcamento_id AND"
    " latest.latest_id = nf.id WHERE (nf.situacao IN ('Autorizado','Confirmada') AND nf.numero IS NOT NULL AND"
    " nf.numero > 0) OR nf.situacao = 'Cancelado'";

// Only orders this agent wrote ('VendaExterna') are watched: an order keyed in at
// the ERP's own counter has nobody to report to.
constexpr std::string_view kRepopulate =
    "SELECT o.id, COALESCE(o.codigo_geral, '') FROM orcamento o LEFT JOIN nota_fiscal nf ON nf.orcamento_id = o.id"
    " AND nf.tipo = 'Saida' AND ( (nf.situacao IN ('Autorizado','Confirmada') AND nf.numero IS NOT NULL AND"
    " nf.numero > 0) OR nf.situacao = 'Cancelado' ) WHERE o.codigo_geral IS NOT NULL AND o.codigo_geral <> '' AND"
    " o.origem = 'VendaExterna' AND o.data_emissao >= ? AND nf.id IS NULL LIMIT 1000";

}  // namespace

statusResult nfStatusEntry(const nfRow& row, const std::string& syncID) {
  statusResult e;
  e.SyncID = syncID;
  // Everything except "Cancelado" becomes "faturado", so callers must pass rows already limited to
  // final states, as the queries here do. The ERP's own wording still travels in NfSituacao.
  e.Status = row.Situacao == "Cancelado" ? "cancelado" : "faturado";
  e.NfNumero = row.Numero;
  e.NfChave = row.ChaveAcesso;
  e.NfSerie = row.SerieNFe;
  e.NfModelo = row.Modelo;
  e.NfProtocolo = row.Protocolo;
  e.NfProtocoloDH = row.ProtocoloDH;
  e.NfEmitidaAt = row.DataEmissao;
  e.NfSituacao = row.Situacao;
  e.NfCstat = row.Cstat;
  e.NfCancelamentoMotivo = row.JustificativaCancelamento;
  e.NfValorNota = row.ValorNota;
  return e;
}

NFConfirmationPuller::NFConfirmationPuller(std::shared_ptr<erp::DB> erpDB, InvoiceWatchlist& watchlist,
                                           WorkerConfig cfg, std::string integrationID)
    : NFConfirmationPuller(std::move(erpDB), watchlist, std::move(cfg), std::move(integrationID), Settings{}) {}

NFConfirmationPuller::NFConfirmationPuller(std::shared_ptr<erp::DB> erpDB, InvoiceWatchlist& watchlist,
                                           WorkerConfig cfg, std::string integrationID, Settings settings)
    : erpDB_(std::move(erpDB)),
      watchlist_(watchlist),
      frame_(std::move(cfg), salesWorkerStyle("[NF-PULLER]")),
      log_(frame_.log()),
      integrationID_(std::move(integrationID)),
      settings_(std::move(settings)) {
  if (!settings_.now) settings_.now = [] { return std::chrono::system_clock::now(); };
  // With a chunk size of 0 the loop in cycle() would never advance.
  if (settings_.queryChunkSize == 0) settings_.queryChunkSize = 500;
}

// The recorder is borrowed, must outlive the worker and is to be set before Run(), as cycle()
// reads the pointer without a lock. Without one, the local recording is skipped.
NFConfirmationPuller& NFConfirmationPuller::WithRecorder(InvoiceOutcomeRecorder* recorder) {
  recorder_ = recorder;
  return *this;
}

Result<> NFConfirmationPuller::Run(std::stop_token st) {
  frame_.start(st, "integration", integrationID_);
  // A failed refill is logged and does not keep the cycles from starting; orders already on the
  // watch list are still worked off.
  frame_.guarded("erro na repopulação inicial", [&] {
    if (auto ok = repopulateWatchlist(); !ok) log_.logf("error", "erro na repopulação inicial: {}", ok.error().message);
  });

  // The clean-up runs beside the cycles and ends with them; first pass after one interval.
  auto gcTicker = tickerOr(settings_.gcTicker, settings_.gcInterval);
  std::jthread gc([this, gcTicker](std::stop_token gst) {
    while (gcTicker->wait(gst)) frame_.guarded("GC", [&] { gcTick(); });
  });
  // The clean-up thread waits on its own token, so a stop of the worker is passed on at once
  // instead of after the current cycle. If the stop came earlier, the callback runs right here.
  std::stop_callback stopGC(st, [&gc] { gc.request_stop(); });

  frame_.cycles(st, [this] { return cycle(); });
  // Asked again in case the cycles ended without a stop; a second request has no effect. The join
  // keeps the clean-up thread, which uses this object, from outliving Run().
  gc.request_stop();
  gc.join();
  return frame_.stopped();
}

// Runs on the clean-up thread while a cycle may be using the same watch list. An error is logged
// and the next tick tries again.
void NFConfirmationPuller::gcTick() {
  auto n = watchlist_.GC(integrationID_, settings_.gcMaxAge);
  if (!n) {
    log_.logf("error", "GC: {}", n.error().message);
    return;
  }
  if (*n >= 1) log_.logf("info", "GC: {} zumbis removidos (idade > {})", *n, durationText(settings_.gcMaxAge));
}

// Re-adds recent orders that have no final outgoing invoice yet: the query's left join finds such
// invoices, and nf.id IS NULL keeps the orders without one. At most 1000 orders are taken per
// call.
Result<> NFConfirmationPuller::repopulateWatchlist() {
  // With a window of 10 days, a run on 31 March takes orders issued from 21 March on, in local
  // time.
  const std::string cutoff = formatLocalDate(settings_.now() - settings_.repopWindow);
  auto rows = erpDB_->query(kRepopulate, {cutoff});
  if (!rows) return fail(rows.error());
  int added = 0;
  while ((*rows)->next()) {
    const erp::Row& r = (*rows)->row();
    auto id = intAt(r, 0);
    if (!id) return fail(id.error());
    const std::string code = r.text(1).value_or("");
    if (code.empty()) continue;
    // One order that cannot be added is logged and skipped, whereas a read error ends the whole
    // refill.
    if (auto ok = watchlist_.Add(*id, code, 0, integrationID_); !ok) {
      log_.logf("warn", "repop: falha ao adicionar orcamento={}: {}", *id, ok.error().message);
      continue;
    }
    ++added;
  }
  // next() returning false does not tell the end of the rows from a broken read, so the error is
  // asked for separately, here and in the queries below.
  if (auto ok = (*rows)->err(); !ok) return fail(ok.error());
  if (added > 0)
    log_.logf("info", "repop: {} orçamentos adicionados à watchlist (janela {})", added,
              durationText(settings_.repopWindow));
  return {};
}

Result<std::vector<nfRow>> NFConfirmationPuller::queryInvoices(const std::vector<std::int64_t>& ids) {
  std::vector<nfRow> out;
  // An empty list would produce "IN ()", which is not valid SQL.
  if (ids.empty()) return out;
  auto rows = erpDB_->query(fmt::format("{}{}{}", kInvoiceQueryHead, sqlPlaceholders(ids.size()), kInvoiceQueryTail),
                            erp::idArgs(ids));
  if (!rows) return fail(rows.error());
  while ((*rows)->next()) {
    const erp::Row& r = (*rows)->row();
    nfRow row;
    auto nfID = intAt(r, 0), orc = intAt(r, 1), numero = intAt(r, 2), cstat = intAt(r, 10);
    // All four reads are checked before any is dereferenced; the first failure discards the rows
    // gathered so far.
    for (auto* v : {&nfID, &orc, &numero, &cstat})
      if (!*v) return fail(v->error());
    auto valor = r.f64(13);
    if (!valor) return fail(valor.error());
    row.NotaFiscalID = *nfID;
    row.OrcamentoID = *orc;
    // A cancelled invoice may have no number, which the query delivers as 0. It is reported as
    // empty text, while 1234 becomes "1234".
    row.Numero = *numero > 0 ? std::to_string(*numero) : "";
    row.ChaveAcesso = r.text(3).value_or("");
    row.SerieNFe = r.text(4).value_or("");
    row.Modelo = r.text(5).value_or("");
    row.Tipo = r.text(6).value_or("");
    row.Situacao = r.text(7).value_or("");
    row.Protocolo = r.text(8).value_or("");
    row.ProtocoloDH = r.text(9).value_or("");
    row.Cstat = *cstat;
    row.DataEmissao = r.text(11).value_or("");
    row.JustificativaCancelamento = r.text(12).value_or("");
    row.ValorNota = valor->value_or(0);
    out.push_back(std::move(row));
  }
  if (auto ok = (*rows)->err(); !ok) return fail(ok.error());
  return out;
}

// Finds orders whose outcome shows on the order itself, with no invoice row needed. Just the order
// id and status are filled in, so nfStatusEntry() leaves the invoice details at their defaults.
// The status is written into the SQL text and must be a fixed word, as in the two callers below;
// the ids are bound as arguments.
Result<std::vector<nfRow>> NFConfirmationPuller::queryDirect(const std::vector<std::int64_t>& ids,
                                                             std::string_view situacao) {
  std::vector<nfRow> out;
  if (ids.empty()) return out;
  auto rows = erpDB_->query(fmt::format("SELECT o.id, COALESCE(o.codigo_geral, '') FROM orcamento o WHERE o.id IN ({})"
                                        " AND o.situacao = '{}'",
                                        sqlPlaceholders(ids.size()), situacao),
                            erp::idArgs(ids));
  if (!rows) return fail(rows.error());
  while ((*rows)->next()) {
    auto id = intAt((*rows)->row(), 0);
    if (!id) return fail(id.error());
    nfRow row;
    row.OrcamentoID = *id;
    row.Situacao = std::string(situacao);
    out.push_back(std::move(row));
  }
  if (auto ok = (*rows)->err(); !ok) return fail(ok.error());
  return out;
}

Result<std::vector<nfRow>> NFConfirmationPuller::queryDirectCancellations(const std::vector<std::int64_t>& ids) {
  return queryDirect(ids, "Cancelado");
}
Result<std::vector<nfRow>> NFConfirmationPuller::queryDirectInvoicing(const std::vector<std::int64_t>& ids) {
  return queryDirect(ids, "Faturado");
}

Result<> NFConfirmationPuller::reportStatus(const std::vector<statusResult>& entries) {
  return frame_.post("sales-status", "nf-status", salesStatusBody(entries),
                     fmt::format("results={} source=nf", entries.size()));
}

// One round: list, look up, merge, post, record, remove. Returning an error before the removal
// leaves the orders on the watch list.
Result<> NFConfirmationPuller::cycle() {
  auto ids = watchlist_.ListIDs(integrationID_, frame_.config().BatchLimit);
  if (!ids) return fail(wrap("watchlist list", ids.error()));
  if (ids->empty()) return {};

  std::vector<nfRow> found;
  const std::size_t chunk = settings_.queryChunkSize;
  for (std::size_t from = 0; from < ids->size(); from += chunk) {
    // With 1200 ids and a chunk size of 500 the ranges are [0..500), [500..1000) and [1000..1200).
    const std::size_t to = std::min(ids->size(), from + chunk);
    std::vector<std::int64_t> part(ids->begin() + static_cast<std::ptrdiff_t>(from),
                                   ids->begin() + static_cast<std::ptrdiff_t>(to));
    auto rows = queryInvoices(part);
    // A failed chunk ends the cycle, so nothing found in earlier chunks is reported and no id is
    // marked as checked.
    if (!rows) return fail(wrap(fmt::format("query invoices chunk [{}..{})", from, to), rows.error()));
    found.insert(found.end(), rows->begin(), rows->end());
  }
  // Adds rows for orders not found so far, so the earlier source wins: invoice rows with full
  // details first, then cancelled orders, then invoiced ones. A failure here costs just this
  // source and is logged, unlike a failed invoice chunk.
  auto appendMissing = [&](Result<std::vector<nfRow>> rows, std::string_view what) {
    if (!rows) {
      log_.logf("warn", "{} falhou: {}", what, rows.error().message);
      return;
    }
    std::set<std::int64_t> seen;
    for (const auto& r : found) seen.insert(r.OrcamentoID);
    for (auto& r : *rows)
      if (!seen.count(r.OrcamentoID)) found.push_back(std::move(r));
  };
  appendMissing(queryDirectCancellations(*ids), "queryDirectCancellations");
  appendMissing(queryDirectInvoicing(*ids), "queryDirectInvoicing");

  // Marks every listed id, found or not, and does so before the post, so a failed report does not
  // undo it.
  if (auto ok = watchlist_.MarkChecked(integrationID_, *ids); !ok)
    log_.logf("warn", "aviso: MarkChecked falhou: {}", ok.error().message);
  if (found.empty()) return {};

  std::vector<std::int64_t> foundIDs;
  for (const auto& r : found) foundIDs.push_back(r.OrcamentoID);
  auto meta = watchlist_.Resolve(integrationID_, foundIDs);
  if (!meta) return fail(wrap("watchlist resolve", meta.error()));

  std::vector<statusResult> entries;
  std::vector<std::int64_t> reported;
  for (const auto& r : found) {
    auto it = meta->find(r.OrcamentoID);
    // The sync id is what the report identifies the order by, so without one there is nothing to
    // send. Such an order is not put in reported and stays on the watch list.
    if (it == meta->end() || it->second.SyncID.empty()) {
      log_.logf("warn", "aviso: orcamento {} sem sync_id na watchlist — pulando", r.OrcamentoID);
      continue;
    }
    entries.push_back(nfStatusEntry(r, it->second.SyncID));
    reported.push_back(r.OrcamentoID);
  }
  if (entries.empty()) return {};
  if (auto ok = reportStatus(entries); !ok) return fail(wrap("sales-status", ok.error()));
  // The report has already been accepted, so a failed local record is just logged and does not
  // hold back the removal.
  if (recorder_) {
    for (const auto& e : entries)
      if (auto ok = recorder_->RecordInvoiceOutcome(integrationID_, e); !ok)
        log_.logf("warn", "falha ao registrar log local sync={}: {}", e.SyncID, ok.error().message);
  }
  // If this fails the orders stay listed and a later cycle may report them a second time.
  if (auto ok = watchlist_.Remove(integrationID_, reported); !ok)
    log_.logf("warn", "aviso: falha ao remover {} itens da watchlist: {}", reported.size(), ok.error().message);
  // Both counts refer to the ids listed for this cycle, not the whole watch list: 50 listed and 3
  // reported shows 47 remaining.
  log_.logf("info", "{} NF-e propagadas (watchlist={} → restante={})", entries.size(), ids->size(),
            ids->size() - entries.size());
  return {};
}

}  // namespace livanto::inbound
