/*
 * Keeps the local table `entity_sync_log` in step with what happened to sales and customers. The
 * two record methods for sales and customers fill a Row and share one upsert, so a new result
 * overwrites the previous one of the same entity. Invoice outcomes take another path: they update
 * an existing sale row found by its sync id, which the sale's own record must have stored before.
 * Each write also renews `synced_at`, and RemoveIfUnchanged() compares that time to avoid deleting
 * a result newer than the one the caller saw.
 */
#include "inbound/entity_sync_recorder.h"

#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "store/sql_args.h"

namespace livanto::inbound {
namespace {

// The values of one upsert. An optional text left empty becomes NULL when bound, and `amount` is
// an optional because 0 would be a real amount, not a missing one.
struct Row {
  std::string integrationID, entityType, entityID, externalID, displayName, secondaryLabel;
  std::optional<double> amount;
  std::string status, nfNumero, nfChave, errorCode, errorMessage, syncID;
};

// The one upsert behind both record operations.
Result<> record(Store& store, const Row& r) {
  // SQLiteCpp reports errors by throwing; the wrapper hands them back as a Result. The conflict
  // clause needs a unique index over integration, entity type and entity id. On a conflict every
  // other column is replaced, NULLs included, so a sale that failed and then succeeded loses its
  // old error code and message.
  return sqliteTry([&] {
    auto lease = store.lease();
    SQLite::Statement st(lease.db(),
                         "INSERT INTO entity_sync_log (integration_id, entity_type, entity_id, external_id,"
                         " display_name, secondary_label, amount, status, nf_numero, nf_chave, error_code,"
                         " error_message, sync_id, synced_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?,"
                         " CURRENT_TIMESTAMP) ON CONFLICT(integration_id, entity_type, entity_id) DO UPDATE SET"
                         " external_id = excluded.external_id, display_name = excluded.display_name,"
                         " secondary_label = excluded.secondary_label, amount = excluded.amount,"
                         " status = excluded.status, nf_numero = excluded.nf_numero, nf_chave = excluded.nf_chave,"
                         " error_code = excluded.error_code, error_message = excluded.error_message,"
                         " sync_id = excluded.sync_id, synced_at = CURRENT_TIMESTAMP");
    // The thirteen values follow the order of the column list; `synced_at` is set by the statement
    // itself. The three key columns and the status are bound as they are, never turned into NULL.
    bindAll(st, {r.integrationID, r.entityType, r.entityID, textOrNull(r.externalID), textOrNull(r.displayName),
                 textOrNull(r.secondaryLabel), r.amount, r.status, textOrNull(r.nfNumero), textOrNull(r.nfChave),
                 textOrNull(r.errorCode), textOrNull(r.errorMessage), textOrNull(r.syncID)});
    st.exec();
  });
}

}  // namespace

Result<> EntitySyncRecorder::RecordSalesResult(const std::string& integrationID, const Order& order,
                                               const ErpOrderResult& result) {
  Row r;
  r.integrationID = integrationID;
  r.entityType = "sale";
  r.entityID = fmt::format("{}", order.OrderID);
  // A sale has its invoice key as external id too, the same pairing that RecordInvoiceOutcome()
  // writes.
  r.externalID = result.NfChave;
  r.displayName = order.OrderNumber.empty() ? fmt::format("PED-{}", order.OrderID) : order.OrderNumber;
  r.secondaryLabel = order.Client.Name.empty() ? order.SyncID : "Cliente: " + order.Client.Name;
  // NaN is not greater than 0, so it falls back to the total.
  r.amount = order.NetAmount > 0 ? order.NetAmount : order.TotalAmount;
  r.status = result.Status;
  r.nfNumero = result.NfNumero;
  r.nfChave = result.NfChave;
  r.errorCode = result.ErrorCode;
  r.errorMessage = result.ErrorMsg;
  // This is the link RecordInvoiceOutcome() searches by; a sale stored without it cannot be found
  // by a later invoice.
  r.syncID = order.SyncID;
  return record(store_, r);
}

Result<> EntitySyncRecorder::RecordCustomerResult(const std::string& integrationID, const Customer& customer,
                                                  const CustomerResult& result) {
  // The amount, invoice and sync id fields are left unset and so are stored as NULL.
  Row r;
  r.integrationID = integrationID;
  r.entityType = "customer";
  r.entityID = fmt::format("{}", customer.ID);
  r.externalID = result.ExternalID;
  r.displayName = customer.Name.empty() ? fmt::format("Cliente #{}", customer.ID) : customer.Name;
  r.secondaryLabel = customer.Document;
  r.status = result.Status;
  r.errorCode = result.ErrorCode;
  r.errorMessage = result.ErrorMsg;
  return record(store_, r);
}

Result<> EntitySyncRecorder::RecordInvoiceOutcome(const std::string& integrationID, const statusResult& entry) {
  // Sales without a sync id hold NULL in that column, so an empty one could match nothing; this
  // counts as success.
  if (entry.SyncID.empty()) return {};
  return sqliteTry([&] {
    auto lease = store_.lease();
    SQLite::Statement st(lease.db(),
                         "UPDATE entity_sync_log SET status = ?, nf_numero = ?, nf_chave = ?, external_id = ?,"
                         " error_code = NULL, error_message = NULL, synced_at = CURRENT_TIMESTAMP"
                         " WHERE integration_id = ? AND entity_type = 'sale' AND sync_id = ?");
    // The invoice key is bound twice, for `nf_chave` and `external_id`. An empty number or key
    // overwrites the stored one with NULL. Updating no row is not an error.
    bindAll(st, {entry.Status, textOrNull(entry.NfNumero), textOrNull(entry.NfChave), textOrNull(entry.NfChave),
                 integrationID, entry.SyncID});
    st.exec();
  });
}

Result<std::int64_t> EntitySyncRecorder::RemoveIfUnchanged(const ResultKey& key, const std::string& status,
                                                           const std::optional<std::string>& syncedAt) {
  auto lease = store_.lease();
  return sqliteTry([&] {
    // `IS` is used for the time because `=` is never true for NULL: an absent `syncedAt` then
    // matches a row without a time. If the caller saw "error" at 10:00:00 and a new result was
    // stored at 10:05:00, the times differ and the row stays.
    SQLite::Statement q(lease.db(),
                        "DELETE FROM entity_sync_log WHERE integration_id = ? AND entity_type = ? AND entity_id = ? "
                        "AND status = ? AND synced_at IS ?");
    bindAll(q, {key.integrationID, key.entityType, key.entityID, status, syncedAt});
    // The count is 1 when the row was removed and 0 when it was gone or had changed, since the key
    // names at most one row.
    return static_cast<std::int64_t>(q.exec());
  });
}

}  // namespace livanto::inbound
