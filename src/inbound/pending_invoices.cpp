/*
 * Keeps the watch list of orders awaiting an invoice with one SQL statement per operation. Each
 * method leases the store's connection, runs its statement inside sqliteTry and returns a Result.
 * An order enters through Add; ListIDs then hands out ids to check, Resolve gives their sync and
 * account ids, and MarkChecked moves them to the back of the queue. Rows leave through Remove or,
 * when too old, through GC.
 */
#include "inbound/pending_invoices.h"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "base/text.h"
#include "store/sql_args.h"

namespace livanto::inbound {
namespace {

// Binds the integration id first, then every order id.
void bindScoped(SQLite::Statement& st, const std::string& integrationID, const std::vector<std::int64_t>& ids) {
  // This order must match the SQL of the callers: the integration_id parameter comes first, then
  // the IN list with one placeholder per id. The list length is bound by SQLite's limit on
  // parameters per statement.
  std::vector<SqlArg> args{integrationID};
  for (auto id : ids) args.emplace_back(id);
  bindAll(st, args);
}

}  // namespace

Result<> PendingInvoiceStore::Add(std::int64_t orcamentoID, const std::string& syncID, std::int64_t accountID,
                                  const std::string& integrationID) {
  if (orcamentoID < 1 || syncID.empty())
    return fail("pending_invoices.Add: orcamento_id e sync_id são obrigatórios");
  // Declared outside the lambda, so the statement is destroyed before the lease ends; the other
  // methods do the same.
  auto lease = store_.lease();
  return sqliteTry([&] {
    // IGNORE keeps the first inserted_at, so adding an order again does not extend its life before
    // GC.
    SQLite::Statement st(lease.db(),
                         "INSERT OR IGNORE INTO pending_invoices (integration_id, orcamento_id, sync_id, account_id,"
                         " inserted_at) VALUES (?, ?, ?, ?, CURRENT_TIMESTAMP)");
    bindAll(st, {integrationID, orcamentoID, syncID, accountID});
    st.exec();
  });
}

Result<std::int64_t> PendingInvoiceStore::GC(const std::string& integrationID, std::chrono::seconds maxAge) {
  // Compared with inserted_at as text, so it needs the layout of CURRENT_TIMESTAMP. With now
  // 12:00:00 and maxAge 3600 s the cutoff is 11:00:00: a row stamped 10:59:59 goes, one stamped
  // 11:00:00 stays.
  const std::string cutoff = formatSQLiteUTC(now_() - maxAge);
  auto lease = store_.lease();
  return sqliteTry([&]() -> std::int64_t {
    SQLite::Statement st(lease.db(), "DELETE FROM pending_invoices WHERE integration_id = ? AND inserted_at < ?");
    bindAll(st, {integrationID, cutoff});
    return st.exec();
  });
}

Result<std::vector<std::int64_t>> PendingInvoiceStore::ListIDs(const std::string& integrationID, int limit) {
  // SQLite takes a negative LIMIT as no limit, so such values must not reach the query.
  if (limit < 1) limit = 500;
  auto lease = store_.lease();
  return sqliteTry([&] {
    // IS NOT NULL yields 0 for rows never checked and 1 for the rest, which puts the unchecked
    // ones first. orcamento_id settles ties between timestamps of the same second.
    SQLite::Statement st(lease.db(),
                         "SELECT orcamento_id FROM pending_invoices WHERE integration_id = ?"
                         " ORDER BY last_check_at IS NOT NULL, last_check_at ASC, inserted_at ASC, orcamento_id ASC"
                         " LIMIT ?");
    bindAll(st, {integrationID, limit});
    std::vector<std::int64_t> ids;
    while (st.executeStep()) ids.push_back(st.getColumn(0).getInt64());
    return ids;
  });
}

Result<> PendingInvoiceStore::MarkChecked(const std::string& integrationID, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return {};
  auto lease = store_.lease();
  return sqliteTry([&] {
    // An id repeated in the list still counts one attempt, since IN matches its row once.
    SQLite::Statement st(lease.db(), fmt::format("UPDATE pending_invoices SET last_check_at = CURRENT_TIMESTAMP,"
                                                 " attempts = attempts + 1 WHERE integration_id = ?"
                                                 " AND orcamento_id IN ({})",
                                                 sqlPlaceholders(ids.size())));
    bindScoped(st, integrationID, ids);
    st.exec();
  });
}

Result<> PendingInvoiceStore::Remove(const std::string& integrationID, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return {};
  auto lease = store_.lease();
  return sqliteTry([&] {
    // Ids without a row match nothing and are no error.
    SQLite::Statement st(lease.db(),
                         fmt::format("DELETE FROM pending_invoices WHERE integration_id = ? AND orcamento_id IN ({})",
                                     sqlPlaceholders(ids.size())));
    bindScoped(st, integrationID, ids);
    st.exec();
  });
}

Result<std::map<std::int64_t, InvoiceMeta>> PendingInvoiceStore::Resolve(const std::string& integrationID,
                                                                         const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return std::map<std::int64_t, InvoiceMeta>{};
  auto lease = store_.lease();
  return sqliteTry([&] {
    SQLite::Statement st(lease.db(), fmt::format("SELECT orcamento_id, sync_id, account_id FROM pending_invoices"
                                                 " WHERE integration_id = ? AND orcamento_id IN ({})",
                                                 sqlPlaceholders(ids.size())));
    bindScoped(st, integrationID, ids);
    std::map<std::int64_t, InvoiceMeta> out;
    while (st.executeStep())
      out[st.getColumn(0).getInt64()] = InvoiceMeta{st.getColumn(1).getString(), st.getColumn(2).getInt64()};
    return out;
  });
}

}  // namespace livanto::inbound
