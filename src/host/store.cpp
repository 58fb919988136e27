/*
 * Opens the SQLite database and lends out its single connection to one holder at a time. A Lease
 * carries the lock on mu_ with the connection, and a Transaction keeps its Lease from BEGIN until
 * commit or rollback, so other callers wait meanwhile. Destroying an unfinished Transaction rolls
 * it back.
 */
#include "host/store.h"

#include <sqlite3.h>

namespace livanto {

Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  try {
    auto db = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX);
    db->exec("PRAGMA journal_mode=WAL");
    db->exec("PRAGMA busy_timeout=5000");
    db->exec("PRAGMA synchronous=NORMAL");
    db->exec("PRAGMA foreign_keys=ON");
    return std::unique_ptr<Store>(new Store(path, std::move(db)));
  } catch (const std::exception& e) {
    return fail(Error(e.what()));
  }
}

Lease Store::lease() { return Lease(std::unique_lock<std::mutex>(mu_), db_.get()); }

Result<Transaction> Store::begin() {
  // mu_ is not recursive: a thread holding a Transaction or Lease must not ask for another.
  Lease l = lease();
  try {
    l.db().exec("BEGIN");
  } catch (const std::exception& e) {
    return fail(Error(e.what()));
  }
  return Transaction(std::move(l));
}

Transaction::Transaction(Lease lease) : lease_(std::move(lease)) {}

// The source is left finished and without a lease, so its destructor cannot roll back the
// transaction that moved.
Transaction::Transaction(Transaction&& o) noexcept : lease_(std::move(o.lease_)), done_(o.done_) {
  o.lease_.reset();
  o.done_ = true;
}

Transaction::~Transaction() { rollback(); }

Result<> Transaction::commit() {
  if (done_ || !lease_) return fail("transaction already finished");
  try {
    lease_->db().exec("COMMIT");
  } catch (const std::exception& e) {
    rollback();
    return fail(Error(e.what()));
  }
  done_ = true;
  lease_.reset();
  return {};
}

void Transaction::rollback() {
  if (done_ || !lease_) return;
  done_ = true;
  try {
    // SQLite may have ended the transaction itself after an error; autocommit is then on again and
    // ROLLBACK would fail.
    if (!sqlite3_get_autocommit(lease_->db().getHandle())) lease_->db().exec("ROLLBACK");
  } catch (...) {
  }
  lease_.reset();
}

}  // namespace livanto
