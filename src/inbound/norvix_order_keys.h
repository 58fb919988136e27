#pragma once
// Everything an order's rows refer to in the Norvix ERP, resolved before anything
// is written, and the refusals of an order for its content: "erro_erp" with the
// code and message of the first failed check, in the order the checks have always
// run. Used on the order puller's thread only, inside the order's transaction.
#include <cstdint>
#include <optional>
#include <vector>

#include "inbound/norvix_order_tx.h"
#include "inbound/order_model.h"

namespace livanto::inbound {

struct NorvixOrderKeys {
  std::int64_t cliente = 0;
  std::int64_t empresa = 0;
  std::int64_t tipoMov = 0;
  std::optional<std::int64_t> plano;
  std::optional<std::int64_t> tabela;
  std::optional<std::int64_t> cidade;
  std::vector<ItemFK> items;    // one per item, in order
  std::vector<TitleFK> titles;  // one per title, in order
};

// A refusal for the order's content, or nothing when the order may go on.
using Refusal = Result<std::optional<ErpOrderResult>>;

// Checks of the order's own content, before the database is touched.
std::optional<ErpOrderResult> contentRefusal(const Order& o);

// Fills `keys` from the header's lookups read together (NorvixHeaderAnswers),
// each lookup asked alone when they could not be, then the products and the
// titles by code, a code the combined query missed looked up alone. A key that
// names no row refuses the order; a failed lookup is an error.
Refusal resolveOrderKeys(NorvixOrderTx& tx, const Order& o, NorvixOrderKeys& keys);

}  // namespace livanto::inbound
