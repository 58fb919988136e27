#pragma once
// The rows one order writes in the Norvix ERP, inside its transaction and after
// its keys are resolved: the header in `orcamento`, one line per item in
// `orcamento_item`, the reserved stock of each product in `produto` and one
// instalment per title in `orcamento_pag`. Each step is one statement whatever
// the order's size; a step whose statement fails is written again one row at a
// time while the header stands, so a refused row is named as it always was.
//
// Given the order's transaction, keys and dates, and the maker of the rows'
// codigo_geral; owns none of them. Used on the order puller's thread only.
#include <cstdint>
#include <functional>
#include <string>

#include "inbound/account_zone.h"
#include "inbound/column_text.h"
#include "inbound/norvix_order_keys.h"
#include "inbound/norvix_order_tx.h"
#include "inbound/order_model.h"

namespace livanto::inbound {

// The order's times as the ERP keeps them: dates and times of day in the account's zone.
struct OrderDates {
  std::string dataEmissao, horaEmissao, dataFaturamento, horaFaturamento;
};

// Issued at its issue time, else its creation, else `now()`; invoiced at its
// invoice time, else when issued.
OrderDates orderDates(const Order& o, const ZoneLocator& locate, const std::function<SysTime()>& now);

// The due date written for an instalment: the first ten characters of `dueDate`
// when they form a valid year-month-day date, otherwise the text as sent.
std::string dueDateText(const std::string& dueDate);

// The order with each text it writes fitted to its column (column_text.h), of
// `orcamento` and `orcamento_item`; keys (the sync id, the codes) are left as
// they are.
Order fittedOrderTexts(Order o, TextFitter& fitter);

class NorvixOrderRows {
 public:
  NorvixOrderRows(NorvixOrderTx& tx, const Order& o, const NorvixOrderKeys& keys, const OrderDates& dates,
                  std::function<std::string()> newUUID);

  // The header, the items, the stock and the instalments, in that order; the
  // header's id. A failure is an error naming the step (and the row), and the
  // caller's transaction is to be rolled back.
  Result<std::int64_t> write();

 private:
  Result<std::int64_t> insertHeader();
  Result<> insertItems(std::int64_t orcamentoID);
  Result<> reserveStock(std::int64_t orcamentoID);
  Result<> insertTitles(std::int64_t orcamentoID);
  Result<> insertRows(std::int64_t orcamentoID, std::string_view head, std::size_t cols,
                      const std::vector<erp::Args>& rows, std::string_view table);

  NorvixOrderTx& tx_;
  const Order& o_;
  const NorvixOrderKeys& k_;
  const OrderDates& d_;
  std::function<std::string()> newUUID_;
};

}  // namespace livanto::inbound
