#include "store/store.h"

#include <sqlite3.h>

#include <algorithm>

#include "store/store_check.h"

namespace livanto {

Error storeError(const std::exception& e) {
  if (const auto* se = dynamic_cast<const SQLite::Exception*>(&e)) {
    // The primary code, also when SQLite handed over an extended one (SQLITE_IOERR_WRITE, ...).
    const int code = se->getErrorCode();
    switch (code < 0 ? code : code & 0xff) {
      case SQLITE_FULL:
      case SQLITE_IOERR:
      case SQLITE_CANTOPEN:
      case SQLITE_NOMEM:
        return Error(e.what(), std::string(kErrStoreUnavailable));
      default:
        break;
    }
  }
  return Error(e.what());
}

bool configureSqliteLibrary() { return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK; }

Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  try {
    auto db = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX);
    db->exec("PRAGMA journal_mode=WAL");
    db->exec("PRAGMA busy_timeout=5000");
    db->exec("PRAGMA synchronous=NORMAL");
    db->exec("PRAGMA foreign_keys=ON");
    // Every change goes through this connection. Its page cache holds what one
    // upload batch or one loader transaction keeps changing (the queue's index
    // pages): SQLite's 2 MB default spilled dirty pages into the WAL in the middle
    // of a 5,000-row mark and read them back.
    db->exec("PRAGMA cache_size=-8192");
    std::unique_ptr<Store> store(new Store(path, std::move(db)));
    // The WAL is copied into the database file (and both synced) off this
    // connection, once a commit leaves it past WalCheckpointer::kPages pages.
    store->checkpointer_ = std::make_unique<WalCheckpointer>(path, store->db_->getHandle());
    // The first reader now, so a file that cannot be read this way fails here.
    store->readers_.push_back(openReader(path));
    store->freeReaders_.push_back(store->readers_.back().get());
    return store;
  } catch (const std::exception& e) {
    return fail(Error(e.what()));
  }
}

std::unique_ptr<SQLite::Database> Store::openReader(const std::string& path) {
  // The write connection has put the file in WAL mode already, so its -wal and
  // -shm files exist and a read-only connection shares them.
  auto db = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READONLY | SQLite::OPEN_FULLMUTEX);
  db->exec("PRAGMA busy_timeout=5000");
  return db;
}

Lease Store::lease() { return Lease(std::unique_lock<FifoMutex>(mu_), db_.get()); }

namespace {
// Whether this thread's reads yield (YieldingReads).
thread_local bool tYieldingReads = false;
// The outermost ReadTogether of this thread, if one lives.
thread_local ReadTogether* tTogether = nullptr;
}  // namespace

ReadTogether::ReadTogether() : outer_(tTogether == nullptr) {
  if (outer_) tTogether = this;
}

ReadTogether::~ReadTogether() {
  if (!outer_) return;
  tTogether = nullptr;
  if (store_) store_->giveBack(db_, yielding_);
}

YieldingReads::YieldingReads() : before_(tYieldingReads) { tYieldingReads = true; }
YieldingReads::~YieldingReads() { tYieldingReads = before_; }

bool Store::mayRead(bool yielding) const {
  // One connection stays for the other readers, unless only one could be opened.
  const int open = readerOpenFailed_ ? static_cast<int>(readers_.size()) : kReadConnections;
  return !yielding || (waiting_ == 0 && yieldingHeld_ < std::max(open - 1, 1));
}

void Store::wakeNextReader() {
  if (freeReaders_.empty() && (readerOpenFailed_ || static_cast<int>(readers_.size()) + opening_ >= kReadConnections))
    return;
  if (waiting_ > 0) readCv_.notify_one();
  else yieldingCv_.notify_one();
}

ReadLease Store::read() {
  ReadTogether* together = tTogether;
  if (!together || (together->store_ && together->store_ != this)) return readAlone();
  if (!together->store_) {
    // The ReadTogether takes the connection over from this first lease.
    ReadLease first = readAlone();
    together->store_ = this;
    together->db_ = first.db_;
    together->yielding_ = first.yielding_;
    first.store_ = nullptr;
  }
  return ReadLease(nullptr, together->db_, together->yielding_);
}

ReadLease Store::readAlone() {
  const bool yielding = tYieldingReads;
  std::unique_lock lk(readMu_);
  if (!yielding) ++waiting_;
  // A yielding reader counts as holding from the moment it takes a connection or
  // starts opening one.
  const auto take = [&](SQLite::Database* db, bool counted) {
    if (yielding && !counted) ++yieldingHeld_;
    if (!yielding) --waiting_;
    // A connection still free goes on to the next in line.
    wakeNextReader();
    return ReadLease(this, db, yielding);
  };
  const auto sleep = [&](std::condition_variable& cv) {
    if (yielding) ++yieldingWaiting_;
    cv.wait(lk);
    if (yielding) --yieldingWaiting_;
  };
  for (;;) {
    if (!mayRead(yielding)) {
      sleep(yieldingCv_);
      continue;
    }
    if (!freeReaders_.empty()) {
      SQLite::Database* db = freeReaders_.back();
      freeReaders_.pop_back();
      return take(db, false);
    }
    const bool mayOpen = !readerOpenFailed_ && static_cast<int>(readers_.size()) + opening_ < kReadConnections;
    if (!mayOpen) {
      sleep(yielding ? yieldingCv_ : readCv_);
      continue;
    }
    // Opened outside the lock: other readers go on meanwhile.
    ++opening_;
    if (yielding) ++yieldingHeld_;
    lk.unlock();
    std::unique_ptr<SQLite::Database> db;
    try {
      db = openReader(path_);
    } catch (const std::exception&) {
      // The first reader was opened with the store; the others share it.
    }
    lk.lock();
    --opening_;
    if (db) {
      readers_.push_back(std::move(db));
      return take(readers_.back().get(), true);
    }
    if (yielding) --yieldingHeld_;
    readerOpenFailed_ = true;
  }
}

int Store::readWaiters() const {
  std::lock_guard lk(readMu_);
  return waiting_ + yieldingWaiting_;
}

void Store::giveBack(SQLite::Database* db, bool yielding) {
  std::lock_guard lk(readMu_);
  freeReaders_.push_back(db);
  if (yielding) --yieldingHeld_;
  wakeNextReader();
}

ReadLease::~ReadLease() {
  if (store_) store_->giveBack(db_, yielding_);
}

Result<Transaction> Store::begin() {
  Lease l = lease();
  try {
    l.db().exec("BEGIN");
  } catch (const std::exception& e) {
    return fail(storeError(e));
  }
  return Transaction(std::move(l));
}

Transaction::Transaction(Lease lease) : lease_(std::move(lease)) {}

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
    return fail(storeError(e));
  }
  done_ = true;
  lease_.reset();
  return {};
}

void Transaction::rollback() {
  if (done_ || !lease_) return;
  done_ = true;
  try {
    if (!sqlite3_get_autocommit(lease_->db().getHandle())) lease_->db().exec("ROLLBACK");
  } catch (...) {
  }
  lease_.reset();
}

}  // namespace livanto

#include <algorithm>
#include <cctype>

#include <SQLiteCpp/Transaction.h>

#include "base/logger.h"
#include "base/text.h"

namespace livanto {

namespace {

// The invoice watch list's one schema, keyed by (integration_id, orcamento_id).
constexpr std::string_view kPendingInvoicesTable = R"(CREATE TABLE IF NOT EXISTS pending_invoices (
		integration_id TEXT NOT NULL DEFAULT '',
		orcamento_id INTEGER NOT NULL,
		sync_id TEXT NOT NULL,
		account_id INTEGER NOT NULL,
		inserted_at DATETIME DEFAULT CURRENT_TIMESTAMP,
		last_check_at DATETIME,
		attempts INTEGER DEFAULT 0,
		last_error TEXT,
		PRIMARY KEY (integration_id, orcamento_id)
	);)";
constexpr std::string_view kPendingInvoicesIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_pending_invoices_inserted ON pending_invoices(inserted_at);",
    "CREATE INDEX IF NOT EXISTS idx_pending_invoices_integration ON pending_invoices(integration_id);",
};

// The schema grew over many releases; each statement below must stay safe to run
// again on a store that already has what it creates.
constexpr std::string_view kMigrations[] = {
    // 1
    R"(CREATE TABLE IF NOT EXISTS connections (
		id TEXT PRIMARY KEY,
		name TEXT NOT NULL,
		type TEXT NOT NULL,
		host TEXT,
		port INTEGER,
		database TEXT,
		username TEXT,
		password TEXT,
		api_url TEXT,
		api_key TEXT,
		status TEXT DEFAULT 'inactive',
		last_sync DATETIME,
		created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
		updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
	);)",
    // 2
    R"(CREATE TABLE IF NOT EXISTS sync_profiles (
		id TEXT PRIMARY KEY,
		connection_id TEXT NOT NULL,
		name TEXT NOT NULL,
		table_name TEXT,
		api_endpoint TEXT,
		schedule TEXT,
		direction TEXT DEFAULT 'bidirectional',
		is_active BOOLEAN DEFAULT 1,
		created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
		FOREIGN KEY (connection_id) REFERENCES connections(id) ON DELETE CASCADE
	);)",
    // 3
    R"(CREATE TABLE IF NOT EXISTS sync_logs (
		id INTEGER PRIMARY KEY AUTOINCREMENT,
		profile_id TEXT NOT NULL,
		status TEXT NOT NULL,
		records_count INTEGER DEFAULT 0,
		message TEXT,
		started_at DATETIME DEFAULT CURRENT_TIMESTAMP,
		completed_at DATETIME,
		FOREIGN KEY (profile_id) REFERENCES sync_profiles(id) ON DELETE CASCADE
	);)",
    // 4
    R"(CREATE TABLE IF NOT EXISTS integrations (
		id TEXT PRIMARY KEY,
		name TEXT NOT NULL,
		connection_id TEXT NOT NULL,
		database TEXT DEFAULT '',
		server_url TEXT NOT NULL,
		status TEXT DEFAULT 'inactive',
		last_sync DATETIME,
		created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
		updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
		FOREIGN KEY (connection_id) REFERENCES connections(id) ON DELETE CASCADE
	);)",
    // 5: stores from before the column was part of the table
    "ALTER TABLE integrations ADD COLUMN database TEXT DEFAULT ''",
    // 6
    "ALTER TABLE integrations ADD COLUMN description TEXT DEFAULT ''",
    // 7
    "CREATE INDEX IF NOT EXISTS idx_connections_status ON connections(status);",
    // 8
    "CREATE INDEX IF NOT EXISTS idx_integrations_connection_id ON integrations(connection_id);",
    // 9: replaced by the three-column index below
    "DROP INDEX IF EXISTS idx_integrations_connection_database;",
    // 10: one integration per connection, database (absent = '') and server URL
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_integrations_connection_database_server\n"
    "\t\tON integrations(connection_id, COALESCE(database, ''), server_url);",
    // 11
    "CREATE INDEX IF NOT EXISTS idx_sync_logs_profile_id ON sync_logs(profile_id);",
    // 12
    "CREATE INDEX IF NOT EXISTS idx_sync_logs_started_at ON sync_logs(started_at);",
    // 13
    R"(CREATE TABLE IF NOT EXISTS entity_sync_log (
		integration_id TEXT NOT NULL,
		entity_type TEXT NOT NULL,          -- 'sale' | 'customer' | ...
		entity_id TEXT NOT NULL,            -- order_id ou client_id (string para evitar mismatch)
		external_id TEXT,                   -- nf_chave (sale) ou codigo_geral (customer)
		display_name TEXT,                  -- "PED-XYZ" ou "Empresa Ltda"
		secondary_label TEXT,               -- "Cliente: Fulano" ou CNPJ formatado
		amount REAL,                        -- só vendas; null nas outras
		status TEXT NOT NULL,               -- faturado/enviado/erro_erp/cancelado/success/error
		nf_numero TEXT,                     -- só vendas
		nf_chave TEXT,                      -- só vendas
		error_code TEXT,
		error_message TEXT,
		synced_at DATETIME DEFAULT CURRENT_TIMESTAMP,
		PRIMARY KEY (integration_id, entity_type, entity_id)
	);)",
    // 14
    "CREATE INDEX IF NOT EXISTS idx_entity_sync_log_synced_at ON entity_sync_log(synced_at DESC);",
    // 15
    "CREATE INDEX IF NOT EXISTS idx_entity_sync_log_type_status ON entity_sync_log(entity_type, status);",
    // 16: the sales-only result table of older releases becomes 'sale' rows
    R"(INSERT OR IGNORE INTO entity_sync_log
		(integration_id, entity_type, entity_id, external_id, display_name, secondary_label,
		 amount, status, nf_numero, nf_chave, error_code, error_message, synced_at)
	SELECT integration_id, 'sale', CAST(order_id AS TEXT), nf_chave,
		COALESCE(order_number, 'PED-' || order_id),
		COALESCE('Cliente: ' || client_name, sync_id),
		total_amount, status, nf_numero, nf_chave, error_code, error_message, synced_at
	FROM sales_sync_log
	WHERE EXISTS (SELECT 1 FROM sqlite_master WHERE type='table' AND name='sales_sync_log');)",
    // 17
    "DROP TABLE IF EXISTS sales_sync_log;",
    // 18
    // Keyed by integration and order: two ERP databases have overlapping order ids.
    // A table of the older single-key shape is rebuilt after the list
    // (rekeyPendingInvoices), with these same three statements.
    kPendingInvoicesTable,
    // 19
    kPendingInvoicesIndexes[0],
    // 20
    kPendingInvoicesIndexes[1],
    // 21
    "ALTER TABLE connections ADD COLUMN norvix_image_path TEXT",
    // 22
    "ALTER TABLE connections ADD COLUMN norvix_image_url TEXT",
    // 23: the change poll's cursor, the ERP's own clock reading of the last complete tick
    "ALTER TABLE integrations ADD COLUMN poll_cursor TEXT",
    // 24: a sale row's sync id, the key under which the invoice confirmation
    //     knows the order (it never sees the central order id)
    "ALTER TABLE entity_sync_log ADD COLUMN sync_id TEXT",
    // 25
    "CREATE INDEX IF NOT EXISTS idx_entity_sync_log_sync_id ON entity_sync_log(integration_id, entity_type, sync_id);",
};

// True when pending_invoices has the older key, on orcamento_id alone.
bool pendingInvoicesHaveLegacyKey(SQLite::Database& db) {
  SQLite::Statement st(db, "SELECT name, pk FROM pragma_table_info('pending_invoices')");
  bool any = false;
  int pkCols = 0;
  bool integrationInKey = false;
  while (st.executeStep()) {
    any = true;
    if (st.getColumn(1).getInt() > 0) {
      ++pkCols;
      if (st.getColumn(0).getString() == "integration_id") integrationInKey = true;
    }
  }
  return any && !(pkCols == 2 && integrationInKey);
}

// Rebuilds a pending_invoices of the older shape into the per-integration key,
// keeping its rows (those without an integration under ''), in one transaction.
void rekeyPendingInvoices(SQLite::Database& db) {
  if (!pendingInvoicesHaveLegacyKey(db)) return;
  SQLite::Transaction tx(db);
  db.exec("ALTER TABLE pending_invoices RENAME TO pending_invoices_legacy");
  db.exec("DROP INDEX IF EXISTS idx_pending_invoices_inserted");
  db.exec("DROP INDEX IF EXISTS idx_pending_invoices_integration");
  db.exec(std::string(kPendingInvoicesTable));
  db.exec(
      "INSERT OR IGNORE INTO pending_invoices (integration_id, orcamento_id, sync_id, account_id, inserted_at,"
      " last_check_at, attempts, last_error) SELECT COALESCE(integration_id, ''), orcamento_id, sync_id,"
      " account_id, inserted_at, last_check_at, attempts, last_error FROM pending_invoices_legacy");
  db.exec("DROP TABLE pending_invoices_legacy");
  for (std::string_view ix : kPendingInvoicesIndexes) db.exec(std::string(ix));
  tx.commit();
}

}  // namespace

std::span<const std::string_view> MigrationStatements() { return kMigrations; }

Result<> Migrate(Store& store, Logger& logger) {
  Lease l = store.lease();
  for (std::string_view stmt : kMigrations) {
    try {
      l.db().exec(std::string(stmt));
      continue;
    } catch (const std::exception& e) {
      const std::string msg = e.what();
      if (msg.find("duplicate column") != std::string::npos) continue;
      const std::string lmsg = asciiLower(msg);
      if (lmsg.find("unique") != std::string::npos &&
          stmt.find("idx_integrations_connection_database") != std::string_view::npos) {
        logger.warn(
            "[migrations] UNIQUE em integrations(connection_id, database, server_url) não pôde ser criado — "
            "há duplicatas do trio. Limpe manualmente. Erro: {}",
            msg);
        continue;
      }
      if (lmsg.find("no such table") != std::string::npos && stmt.find("sales_sync_log") != std::string_view::npos)
        continue;
      return fail(Error(msg));
    }
  }
  if (auto r = sqliteTry([&] { rekeyPendingInvoices(l.db()); }); !r) return r;
  logger.info("Database migrations completed");
  return {};
}

Result<std::unique_ptr<Store>> InitDatabase(const std::string& path, Logger& logger) {
  logger.info("[CONFIG] DB path: {}", path);
  if (auto r = checkStoreAtStart(path, logger); !r) return fail(r.error());
  // Placed before anything is written; a mark that cannot be is told only once
  // the store has opened (a folder that cannot be written fails the open itself).
  auto mark = StoreInUseMark::Place(path);
  const std::shared_ptr<StoreInUseMark> held = mark ? *mark : nullptr;
  const auto refused = [&](const Error& e) {
    if (held) held->keep();
    return isDamagedStoreError(e) ? damagedStore(path, e.message) : e;
  };
  auto store = Store::Open(path);
  if (!store) return fail(refused(store.error()));
  if (held) (*store)->holdUntilClosed(held);
  else
    logger.warn("[store] não foi possível criar {}: {} (uma parada que não seja limpa não será percebida no próximo "
                "início)",
                StoreInUseMark::PathFor(path), mark.error());
  logger.info("Database connected successfully");
  if (auto r = Migrate(**store, logger); !r) return fail(refused(r.error()));
  return std::move(*store);
}

}  // namespace livanto
