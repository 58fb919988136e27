#pragma once
// The outbound `orders` reader: the ERP's sales orders (`orcamento`) with their
// items (`orcamento_item`), instalments (`orcamento_pag`) and latest outgoing
// invoice (`nota_fiscal`), one "UPDATE" record per order, deduped by checksum.
//   queueInitialLoadOrders  the orders issued in the last 30 days, by id, in
//                           offset pages of 200;
//   pollChangesOrders       the orders stamped after `since`, in keyset pages of
//                           200 by (sync_timestamp, id).
// Each page is read from the ERP completely (headers, then one query per child
// table and one for the invoices) before it is written, on a second thread that
// reads the next pages while the caller writes the ones before. Pages already
// read are written in one local transaction (up to about 1000 rows); it commits
// whenever the next page is not read yet, so the store's one connection is never
// held while the ERP answers. A page whose
// invoice query fails fails as a whole (its orders are read again next time) unless
// the ERP has no `nota_fiscal`: sent without their invoice keys, invoiced orders
// would look uninvoiced at the central service.
//
// Only orders with their own code and a client with a code are read.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/reader_frame.h"

namespace livanto {

struct OrderRow {
  std::int64_t ID = 0;
  std::string CodigoGeral, Situacao;
  NullText DataEmissao, HoraEmissao, DataFaturamento, HoraFaturamento;
  NullNumber ValorBruto, ValorLiquido, ValorPago, ValorProdutos, DescontoItens, ValorAcrescimo, ValorDesconto;
  NullText Observacoes, ClienteExternalID, VendedorExternalID, CompanyExternalID, PaymentPlanExternalID,
      PriceTableExternalID;
  NullText SyncTimestamp;  // the ERP's own date-time text
};

// The latest qualifying outgoing invoice of one order.
struct OrderNF {
  std::string Numero;  // decimal text when above 0, else empty
  std::string ChaveAcesso, SerieNFe, Modelo, Situacao, Protocolo, ProtocoloDH;
  std::int64_t Cstat = 0;
  std::string DataEmissao, JustifCancel;
  double ValorNota = 0;
};

// The items or the instalments of one order as the JSON array its record carries,
// written as they are read rather than built as a Record each.
struct OrderChildList {
  std::string json;  // "[{...},{...}]"
  std::size_t count = 0;
  std::optional<Error> error;  // a member that JSON cannot carry
};

struct OrderChildren {
  std::map<std::int64_t, OrderChildList> items;
  std::map<std::int64_t, OrderChildList> titles;
};

Result<> queueInitialLoadOrders(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp);
// The number of rows queued.
Result<std::int64_t> pollChangesOrders(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp,
                                       const Since& since);

// One page of headers, read to its end.
Result<std::vector<OrderRow>> fetchOrdersHeaders(erp::Querier& erp, std::string_view sql, const erp::Args& args);
Result<OrderChildren> loadOrderChildren(erp::Querier& erp, const std::vector<std::int64_t>& ids);
// A failed query is a warning and no invoices only when the ERP has no `nota_fiscal`.
Result<std::map<std::int64_t, OrderNF>> loadLatestNF(erp::Querier& erp, Logger& log,
                                                     const std::vector<std::int64_t>& ids);
// Queues the records of one page inside `w`; the number written.
std::int64_t enqueueOrders(ReaderEnv& env, QueueWriter& w, const std::vector<OrderRow>& headers,
                           const OrderChildren& children, const std::map<std::int64_t, OrderNF>& nfs);

// The header query's text up to its filters, for tests and the benchmark.
std::string ordersHeaderSelect();

}  // namespace livanto
