#pragma once
// The ERP order writer ("norvixerp"): writes one inbound Order into the Norvix
// ERP's MySQL database in one transaction — the header in `orcamento`, one line per
// item in `orcamento_item`, one instalment per title in `orcamento_pag` — and raises
// the reserved stock of each product, or writes nothing at all.
//
// Given the integration's shared ERP handle (the invoice confirmation reads through
// the same pool). Between orders it keeps only when its last round with the ERP
// went well: the ERP is pinged (with retries) before an order only after a pause
// of `pingAfterIdle` or a failure. An order costs eleven statements whatever its
// size (ten when no ping is due), and the first order of the writer's life one
// more, the catalogue read of its tables' character sets (its texts are fitted
// to their columns, column_text.h): the ping, begin, the check for the order, one
// statement for the header's keys, the delivery city and the stock companies, one
// query each for the products and the payment titles, the header, the items and
// the instalments in one INSERT each, the stock in one UPDATE, and the commit; a
// key those answers miss is looked up alone. Its parts: the statements and the
// lookups one at a time in NorvixOrderTx, the combined one in NorvixHeaderAnswers,
// the keys and refusals in norvix_order_keys.h, the writes in NorvixOrderRows.
//
// An order is written at most once: a header whose `codigo_geral` already is the
// order's sync id is found (and locked) first, and its id is answered without
// writing anything, so a re-delivered order never duplicates a sale or reserves
// its stock twice.
//
// Called from the order puller's thread only (the statement counter is not atomic).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "erp/erp.h"
#include "inbound/account_zone.h"
#include "inbound/column_text.h"
#include "inbound/order_model.h"

namespace livanto::inbound {

// Waits before a ping try; an error means the wait was cut short (shutdown).
using PingWaiter = std::function<Result<>(std::chrono::milliseconds)>;

class NorvixErpAdapter : public ErpAdapter {
 public:
  struct Options {
    PingWaiter wait;                                // default: sleeps
    ZoneLocator locateZone = locateSystemZone;      // host zone database
    std::function<SysTime()> now;                   // default: the system clock
    std::chrono::seconds pingAfterIdle{30};
    std::function<std::chrono::steady_clock::time_point()> clock;  // default: steady_clock
  };

  explicit NorvixErpAdapter(std::shared_ptr<erp::DB> db);
  NorvixErpAdapter(std::shared_ptr<erp::DB> db, Options opts);
  ~NorvixErpAdapter() override;

  // Written: "processando" with the header's id. Refused for its content: "erro_erp"
  // with the code and message of the first failed check, nothing written. A
  // technical failure (unreachable ERP, failed statement) is an error naming the
  // step; errors that mean the ERP could not be reached carry kErrErpUnreachable.
  // The first order, one after a pause of `pingAfterIdle` and one after a failed
  // order are preceded by pingMySQLWithRetry, whose failure is wrapped in "ping
  // MySQL Norvix antes de InsertOrder".
  Result<ErpOrderResult> InsertOrder(const Order& order) override;
  std::string Name() const override { return "norvixerp"; }

  // Up to 4 pings, waiting 0 ms, 500 ms, 2 s and 5 s before them; fails with
  // "MySQL Norvix inacessível após 4 pings: <last error>" (kind kErrErpUnreachable),
  // or with the waiter's error when a wait is cut short.
  Result<> pingMySQLWithRetry();

  // ERP statements issued so far (ping, begin and commit included).
  std::uint64_t statementCount() const { return statements_; }

 private:
  struct Impl;
  // The order's transaction: the keys, then the rows, then the commit.
  Result<ErpOrderResult> writeOrder(const Order& order);

  std::shared_ptr<erp::DB> db_;
  Options opts_;
  std::unique_ptr<Impl> impl_;
  ColumnCharsets charsets_;
  std::uint64_t statements_ = 0;
  std::optional<std::chrono::steady_clock::time_point> lastGood_;  // end of the last good order
};

}  // namespace livanto::inbound
