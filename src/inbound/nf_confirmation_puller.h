#pragma once
// The invoice confirmation (NF-e) of one integration: every cycle takes up to
// BatchLimit watched orders of its integration, looks each up in the ERP (its
// latest outgoing invoice, else the order's own situation "Cancelado" or
// "Faturado"), reports the invoiced and cancelled ones to the central service's
// sales-status endpoint and takes them off the watch list. At start it refills the
// list with the recent orders this agent wrote ('VendaExterna') that still have no
// qualifying invoice; once a day it drops rows older than 30 days.
//
// Shares the ERP handle with the order puller (never closes it) and the watch list
// (not owned) with it too; runs on a WorkerFrame in the puller's style under the
// tag "[NF-PULLER]" (defaults: Interval 30 s, BatchLimit 50). cycle(), repopulateWatchlist() and gcTick() are
// for one thread at a time; Run() drives them on the caller's thread plus one
// clean-up thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "erp/erp.h"
#include "base/ticker.h"
#include "inbound/order_model.h"
#include "inbound/pending_invoices.h"
#include "inbound/sales_puller.h"
#include "inbound/worker_frame.h"

namespace livanto::inbound {

// One invoice (or one order situation) found in the ERP.
struct nfRow {
  std::int64_t NotaFiscalID = 0;
  std::int64_t OrcamentoID = 0;
  std::string Numero;  // decimal when above 0, else empty
  std::string ChaveAcesso, SerieNFe, Modelo, Tipo, Situacao, Protocolo, ProtocoloDH;
  std::int64_t Cstat = 0;
  std::string DataEmissao, JustificativaCancelamento;
  double ValorNota = 0;
};

// Keeps locally what the confirmation reported for an order ("faturado" or
// "cancelado", with the invoice number and key), so the results page shows what
// the ERP did with it.
class InvoiceOutcomeRecorder {
 public:
  virtual ~InvoiceOutcomeRecorder() = default;
  virtual Result<> RecordInvoiceOutcome(const std::string& integrationID, const statusResult& entry) = 0;
};

class NFConfirmationPuller {
 public:
  struct Settings {
    std::chrono::milliseconds gcInterval = std::chrono::hours(24);
    std::shared_ptr<Ticker> gcTicker = nullptr;  // default: every gcInterval from the start of Run
    std::chrono::seconds gcMaxAge = std::chrono::days(30);
    std::chrono::seconds repopWindow = std::chrono::days(7);
    std::size_t queryChunkSize = 500;
    std::function<SysTime()> now;  // default: the system clock
  };

  NFConfirmationPuller(std::shared_ptr<erp::DB> erpDB, InvoiceWatchlist& watchlist, WorkerConfig cfg,
                       std::string integrationID);
  NFConfirmationPuller(std::shared_ptr<erp::DB> erpDB, InvoiceWatchlist& watchlist, WorkerConfig cfg,
                       std::string integrationID, Settings settings);

  // Logs "iniciado (worker=W, integration=I, interval=N)", then the refill, the
  // clean-up thread, a cycle at once and one every Interval until `st` is stopped;
  // then "encerrando" and the "context canceled" error (kind kErrCanceled).
  Result<> Run(std::stop_token st);

  // Optional: every reported outcome is also recorded (a failure only logs a warning).
  NFConfirmationPuller& WithRecorder(InvoiceOutcomeRecorder* recorder);

  Result<> cycle();
  Result<> repopulateWatchlist();
  // One pass of the daily clean-up (logged as the loop logs it).
  void gcTick();

  Result<std::vector<nfRow>> queryInvoices(const std::vector<std::int64_t>& ids);
  Result<std::vector<nfRow>> queryDirectCancellations(const std::vector<std::int64_t>& ids);
  Result<std::vector<nfRow>> queryDirectInvoicing(const std::vector<std::int64_t>& ids);

 private:
  Result<std::vector<nfRow>> queryDirect(const std::vector<std::int64_t>& ids, std::string_view situacao);
  Result<> reportStatus(const std::vector<statusResult>& entries);

  std::shared_ptr<erp::DB> erpDB_;
  InvoiceWatchlist& watchlist_;
  WorkerFrame frame_;
  const PullerLog& log_;
  std::string integrationID_;
  Settings settings_;
  InvoiceOutcomeRecorder* recorder_ = nullptr;
};

// The sales-status entry of an invoiced or cancelled order.
statusResult nfStatusEntry(const nfRow& row, const std::string& syncID);

}  // namespace livanto::inbound
