#pragma once
// The inbound result recorder: the latest outcome of every inbound sale and
// customer of an integration, one row per (integration, entity type, entity id) in
// the local table `entity_sync_log`, listed by the dashboard's results page.
//
// One recorder serves three seams: the order puller's Recorder, the customer
// pusher's CustomerRecorder, and the invoice confirmation's InvoiceOutcomeRecorder,
// which moves a sale row to "faturado" or "cancelado" with its invoice (the watch
// list is handed to the puller by its owner, not kept here). It holds only the
// store (not owned); every call is one statement on the store's single connection,
// so it is safe from any thread. Empty texts are written as NULL; a database error is returned as it
// comes and the caller logs it.
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "store/store.h"
#include "inbound/customer_pusher.h"
#include "inbound/nf_confirmation_puller.h"
#include "inbound/order_model.h"

namespace livanto::inbound {

// One result's row.
struct ResultKey {
  std::string integrationID, entityType, entityID;
};

class EntitySyncRecorder : public Recorder,
                           public CustomerRecorder,
                           public InvoiceOutcomeRecorder {
 public:
  explicit EntitySyncRecorder(Store& store) : store_(store) {}

  // The sale row: shown as the order number (else "PED-<id>"), labelled with the
  // client ("Cliente: <name>", else the sync id), the net amount when above 0 else
  // the total; every non-key column is replaced by a later result of the order.
  Result<> RecordSalesResult(const std::string& integrationID, const Order& order,
                             const ErpOrderResult& result) override;
  // The customer row: shown as the name (else "Cliente #<id>"), labelled with the
  // document; no amount and no invoice.
  Result<> RecordCustomerResult(const std::string& integrationID, const Customer& customer,
                                const CustomerResult& result) override;
  // Moves the integration's sale row of this sync id to the reported status with
  // its invoice number and key, clearing any earlier error. A sale that has no
  // row here (reset from the dashboard, or recorded before the sync id was kept)
  // is left without one: nothing is invented for it.
  Result<> RecordInvoiceOutcome(const std::string& integrationID, const statusResult& entry) override;

  // Removes the row of (integration, entity type, entity id) when it still holds
  // `status` and `syncedAt` (the result the operator saw and had reset at the
  // central service); a later result rewrote both and is kept. The rows removed.
  Result<std::int64_t> RemoveIfUnchanged(const ResultKey& key, const std::string& status,
                                         const std::optional<std::string>& syncedAt);

 private:
  Store& store_;
};

}  // namespace livanto::inbound
