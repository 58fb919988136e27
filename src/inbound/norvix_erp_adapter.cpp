#include "inbound/norvix_erp_adapter.h"

#include <array>
#include <thread>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "inbound/norvix_order_keys.h"
#include "inbound/norvix_order_rows.h"
#include "inbound/norvix_order_tx.h"

namespace livanto::inbound {
namespace {

// Times an order undone by a lock conflict is written again before its failure stands.
constexpr int kLockConflictRetries = 3;

}  // namespace

struct NorvixErpAdapter::Impl {
  boost::uuids::random_generator uuid;
  std::string newUUID() { return boost::uuids::to_string(uuid()); }
};

NorvixErpAdapter::NorvixErpAdapter(std::shared_ptr<erp::DB> db) : NorvixErpAdapter(std::move(db), Options{}) {}

NorvixErpAdapter::NorvixErpAdapter(std::shared_ptr<erp::DB> db, Options opts)
    : db_(std::move(db)), opts_(std::move(opts)), impl_(std::make_unique<Impl>()) {
  if (!opts_.wait) {
    opts_.wait = [](std::chrono::milliseconds d) -> Result<> {
      if (d.count() > 0) std::this_thread::sleep_for(d);
      return {};
    };
  }
  if (!opts_.locateZone) opts_.locateZone = locateSystemZone;
  if (!opts_.now) opts_.now = [] { return std::chrono::system_clock::now(); };
  if (!opts_.clock) opts_.clock = [] { return std::chrono::steady_clock::now(); };
}

NorvixErpAdapter::~NorvixErpAdapter() = default;

Result<> NorvixErpAdapter::pingMySQLWithRetry() {
  if (!db_) return fail("adapter sem conexão MySQL (db nil)");
  using std::chrono::milliseconds;
  constexpr std::array<milliseconds, 4> kWaits = {milliseconds(0), milliseconds(500), milliseconds(2000),
                                                  milliseconds(5000)};
  Error last;
  for (auto w : kWaits) {
    if (auto ok = opts_.wait(w); !ok) return fail(ok.error());
    ++statements_;
    auto r = db_->ping();
    if (r) return {};
    last = r.error();
  }
  return fail(Error(fmt::format("MySQL Norvix inacessível após {} pings: {}", kWaits.size(), last.message),
                    std::string(kErrErpUnreachable)));
}

Result<ErpOrderResult> NorvixErpAdapter::InsertOrder(const Order& o) {
  if (auto r = contentRefusal(o)) return *r;
  // Right after a good round with the ERP the pool's session is known to work (and
  // the pool drops one the server closed); only after a pause, or a failure, is the
  // server pinged, with its retries, before the order.
  const bool rested = !lastGood_ || opts_.clock() - *lastGood_ >= opts_.pingAfterIdle;
  if (!db_ || rested) {
    if (auto ok = pingMySQLWithRetry(); !ok) return fail(wrap("ping MySQL Norvix antes de InsertOrder", ok.error()));
  }
  // A lock conflict with another writer of the same rows undoes the order's
  // transaction; it is written again from the start, a few times at most.
  auto r = writeOrder(o);
  for (int again = 0; !r && r.error().is(erp::kErrLockConflict) && again < kLockConflictRetries; ++again)
    r = writeOrder(o);
  if (r) lastGood_ = opts_.clock();
  else lastGood_.reset();
  return r;
}

Result<ErpOrderResult> NorvixErpAdapter::writeOrder(const Order& o) {
  auto loaded = charsets_.load(*db_, {"orcamento", "orcamento_item"});
  if (loaded && *loaded) ++statements_;
  if (!loaded) return fail(loaded.error());
  ++statements_;
  auto began = db_->begin();
  if (!began) return fail(wrap("begin tx", began.error()));
  erp::Tx& rawTx = **began;  // rolled back on every way out but the commit
  NorvixOrderTx tx(rawTx, statements_);

  // Already written (a lost acknowledgement, a retry): answer its id, write nothing.
  // FOR UPDATE holds a concurrent delivery of the same order until this one ends.
  auto existing = tx.id("orcamento", "SELECT id FROM orcamento WHERE codigo_geral = ? ORDER BY id LIMIT 1 FOR UPDATE",
                        {o.SyncID});
  if (!existing) return fail(existing.error());
  ErpOrderResult done;
  done.Status = std::string(kStatusProcessando);
  if (*existing) {
    rawTx.rollback();
    done.ErpOrderID = **existing;
    return done;
  }

  NorvixOrderKeys keys;
  auto refusal = resolveOrderKeys(tx, o, keys);
  if (!refusal) return fail(refusal.error());
  if (*refusal) return **refusal;

  const OrderDates dates = orderDates(o, opts_.locateZone, opts_.now);
  TextFitter fitter(charsets_);
  const Order fitted = fittedOrderTexts(o, fitter);
  auto id = NorvixOrderRows(tx, fitted, keys, dates, [this] { return impl_->newUUID(); }).write();
  if (!id) return fail(id.error());

  ++statements_;
  if (auto ok = rawTx.commit(); !ok) return fail(wrap("commit", ok.error()));
  done.ErpOrderID = *id;
  done.TextAdjusted = fitter.warning();
  return done;
}

}  // namespace livanto::inbound
