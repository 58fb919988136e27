#pragma once
// The invoice watch list: the ERP orders, per integration, whose invoice (NF-e)
// outcome still has to be reported to the central service, kept in the local table
// `pending_invoices`. Rows are keyed by (integration_id, orcamento_id): two ERP
// databases can hand out the same order id, so every operation is limited to one
// integration. The store keeps no state; every operation is one statement on the
// store's single connection (taken in turn, never across statements), so it is safe
// from any thread, and no sequence of operations is atomic. One store serves the
// order puller and the invoice confirmation of an integration; their owner builds it.
// The table's schema is the store's (store/store.h: Migrate).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "base/error.h"
#include "store/store.h"
#include "base/time_util.h"

namespace livanto::inbound {

struct InvoiceMeta {
  std::string SyncID;
  std::int64_t AccountID = 0;
};

// What the order puller needs of the watch list: an order that reached the ERP is
// put on it, so its invoice is looked for.
class InvoiceTracker {
 public:
  virtual ~InvoiceTracker() = default;
  virtual Result<> Add(std::int64_t orcamentoID, const std::string& syncID, std::int64_t accountID,
                       const std::string& integrationID) = 0;
};

// What the invoice confirmation needs of it besides.
class InvoiceWatchlist : public InvoiceTracker {
 public:
  virtual Result<std::int64_t> GC(const std::string& integrationID, std::chrono::seconds maxAge) = 0;
  virtual Result<std::vector<std::int64_t>> ListIDs(const std::string& integrationID, int limit) = 0;
  virtual Result<> MarkChecked(const std::string& integrationID, const std::vector<std::int64_t>& ids) = 0;
  virtual Result<> Remove(const std::string& integrationID, const std::vector<std::int64_t>& ids) = 0;
  virtual Result<std::map<std::int64_t, InvoiceMeta>> Resolve(const std::string& integrationID,
                                                              const std::vector<std::int64_t>& ids) = 0;
};

class PendingInvoiceStore : public InvoiceWatchlist {
 public:
  using Clock = std::function<SysTime()>;
  explicit PendingInvoiceStore(Store& store, Clock now = [] { return std::chrono::system_clock::now(); })
      : store_(store), now_(std::move(now)) {}

  // An id below 1 or an empty sync id fails with
  // "pending_invoices.Add: orcamento_id e sync_id são obrigatórios" and writes nothing.
  // An order already watched for this integration keeps its row unchanged.
  Result<> Add(std::int64_t orcamentoID, const std::string& syncID, std::int64_t accountID,
               const std::string& integrationID) override;
  // Deletes this integration's rows added strictly before now - maxAge; returns how many.
  Result<std::int64_t> GC(const std::string& integrationID, std::chrono::seconds maxAge) override;
  // Up to `limit` ids (below 1 means 500): rows never checked first, oldest added
  // first, then the rows checked longest ago, so orders that are never invoiced
  // cannot keep newer ones out of view.
  Result<std::vector<std::int64_t>> ListIDs(const std::string& integrationID, int limit) override;
  // Stamps last_check_at and counts one more attempt. An empty list runs nothing.
  Result<> MarkChecked(const std::string& integrationID, const std::vector<std::int64_t>& ids) override;
  // An empty list runs nothing.
  Result<> Remove(const std::string& integrationID, const std::vector<std::int64_t>& ids) override;
  // Ids without a row are absent from the map. An empty list runs nothing.
  Result<std::map<std::int64_t, InvoiceMeta>> Resolve(const std::string& integrationID,
                                                      const std::vector<std::int64_t>& ids) override;

 private:
  Store& store_;
  Clock now_;
};

}  // namespace livanto::inbound
