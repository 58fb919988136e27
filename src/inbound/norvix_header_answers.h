#pragma once
// The header's keys, the delivery city and the items' stock companies of one
// order, read in one statement of scalar subqueries where each lookup alone is a
// round trip of its own. Every subquery is the lookup as NorvixOrderTx runs it
// alone, in the same transaction and so on the same snapshot, and only the
// lookups this order needs are asked: the answers are the ones the lookups give
// one by one. A NULL answers "no row" (the ids are keys; a configured value that
// is NULL is refused as a missing one). Used on the order puller's thread only.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "inbound/norvix_order_tx.h"
#include "inbound/order_model.h"

namespace livanto::inbound {

struct NorvixHeaderAnswers {
  std::optional<std::int64_t> cliente, empresa, plano, tabela, cidadeByCode, cidadeByName;
  std::optional<std::string> configured;  // configuracao.valor, asked when the order names no movement type
  std::optional<std::int64_t> movementFound;  // the tipo_movimentacao row that value names, when it is one
  std::map<std::string, std::optional<std::int64_t>> sources;  // the items' stock companies, by code

  // The answer for an item's stock company; nullptr when it was not asked.
  const std::optional<std::int64_t>* source(const std::string& code) const;

  // Whether the movement type comes from the company's configuration (the order
  // names no ERP movement type of its own).
  static bool needsConfiguredMovement(const Order& o);

  // The answers, in one statement of `tx`; nullopt when the statement failed in a
  // way the lookups one by one report better (a missing table or column, named by
  // the lookup it breaks) or gave no readable row; an error, named "lookup pessoa"
  // as the first lookup alone would be, when the ERP was lost or the transaction
  // undone.
  static Result<std::optional<NorvixHeaderAnswers>> read(NorvixOrderTx& tx, const Order& o);
};

}  // namespace livanto::inbound
