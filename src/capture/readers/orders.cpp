#include "capture/readers/orders.h"

#include "capture/checksum.h"
#include "capture/trigger_installer.h"
#include <exception>
#include <functional>
#include <optional>
#include <stop_token>

#include "base/logger.h"
#include "base/read_ahead.h"
#include "base/text.h"

namespace livanto {

namespace {

constexpr std::string_view kEntity = "orders";
constexpr int kPageSize = 200;
constexpr int kWindowDays = 30;
constexpr std::string_view kCodeFilters =
    "(o.codigo_geral IS NOT NULL AND o.codigo_geral != '') AND (cli.codigo_geral IS NOT NULL AND cli.codigo_geral != "
    "'')";

// A DATE or DATETIME as the ERP's own text. The text is used as it is (a date's
// first ten characters are its year-month-day, a stamp goes back as the cursor),
// so it is not converted to a point in time, which costs a zone lookup per cell;
// MySQL's all-zero date carries no day and reads as NULL.
NullText dateText(RowReader& r) {
  NullText t = r.text();
  if (t && t->starts_with("0000-00-00")) return std::nullopt;
  return t;
}

// A DATE as year-month-day, empty for NULL.
std::string ymd(const NullText& t) { return t ? t->substr(0, 10) : std::string(); }

// One more member of an order's items or instalments, written by `write` with its
// keys in ascending order (see CanonicalObject); the list's "]" comes once all are in.
template <class Write>
void addChild(OrderChildList& list, Write&& write) {
  list.json += list.count++ == 0 ? '[' : ',';
  CanonicalObject member(list.json);
  write(member);
  if (auto c = member.close(); !c && !list.error) list.error = c.error();
}

// The local write errors under this reader's own names.
Error renamed(const Error& e, std::string_view from, std::string_view to) {
  if (e.message.starts_with(from)) return Error(std::string(to) + e.message.substr(from.size()), e.kind);
  return e;
}

// One page read from the ERP whole: headers, children and invoices.
struct OrderPage {
  std::vector<OrderRow> headers;
  OrderChildren children;
  std::map<std::int64_t, OrderNF> nfs;
};

// The headers of page `k`; `previous` is the last row of page k-1 (null for the first).
using HeaderFetch = std::function<Result<std::vector<OrderRow>>(std::int64_t k, const OrderRow* previous)>;

Result<OrderPage> readPage(erp::Querier& erp, Logger& log, const HeaderFetch& fetch, std::int64_t k,
                           const OrderRow* previous) {
  auto headers = fetch(k, previous);
  if (!headers) return fail(headers.error());
  OrderPage page;
  page.headers = std::move(*headers);
  if (page.headers.empty()) return page;
  std::vector<std::int64_t> ids;
  ids.reserve(page.headers.size());
  for (const auto& h : page.headers) ids.push_back(h.ID);
  auto children = loadOrderChildren(erp, ids);
  if (!children) return fail(children.error());
  page.children = std::move(*children);
  auto nfs = loadLatestNF(erp, log, ids);
  if (!nfs) return fail(nfs.error());
  page.nfs = std::move(*nfs);
  return page;
}

bool lastPage(const Result<OrderPage>& page) {
  return !page || static_cast<int>(page->headers.size()) < kPageSize;
}

// The pages of one run, read ahead on a thread of their own while the caller
// writes the ones before: at most kReadAhead wait, read completely and in order,
// until a short page or a failure, which is the last one handed out. Only this
// thread uses the ERP handle while the reader lives.
class PageReader {
 public:
  static constexpr std::size_t kReadAhead = 4;

  PageReader(erp::Querier& erp, Logger& log, HeaderFetch fetch)
      : erp_(erp), log_(log), fetch_(std::move(fetch)),
        pages_(kReadAhead, [this](std::stop_token) { return readNext(); }) {}

  Result<OrderPage> next() {
    std::optional<Result<OrderPage>> page = pages_.next();
    // Nothing more can be handed out (not even the failure) once the reading
    // itself broke down.
    if (!page) return fail("orders: the page reader stopped");
    return std::move(*page);
  }
  // A page is waiting (one read on the caller's thread never is).
  bool ready() { return pages_.ready(); }

 private:
  std::optional<Result<OrderPage>> readNext() {
    if (last_) return std::nullopt;
    Result<OrderPage> page = [&]() -> Result<OrderPage> {
      try {
        return readPage(erp_, log_, fetch_, k_++, previous_ ? &*previous_ : nullptr);
      } catch (const std::exception& e) {
        return fail(Error(e.what()));
      } catch (...) {
        return fail("unknown exception");
      }
    }();
    if (page && !page->headers.empty()) previous_ = page->headers.back();
    last_ = lastPage(page);
    return page;
  }

  erp::Querier& erp_;
  Logger& log_;
  HeaderFetch fetch_;
  std::int64_t k_ = 0;
  std::optional<OrderRow> previous_;
  bool last_ = false;
  ReadAhead<Result<OrderPage>> pages_;  // last: its thread starts once everything it uses exists
};

// Past this many rows in one transaction a caught-up writer commits; it commits
// sooner whenever the next page is not read yet, so the store is never held
// while the ERP answers.
constexpr std::size_t kCommitRows = 1000;

// Every page until a short one, written while the next ones are read (see
// PageReader): the ERP answers and the local writes take about as long each, and
// neither waits for the other. The outcome is the one of reading and writing in
// turn: rows of pages before a failed read or write stay queued, the failed page's
// rows do not. The number of rows queued.
Result<std::int64_t> runPages(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp,
                              const ReadTime& readAt, HeaderFetch fetch) {
  PageReader pages(erp, env.log, std::move(fetch));
  std::optional<QueueWriter> w;
  std::size_t rows = 0;
  std::int64_t total = 0;
  auto commit = [&]() -> Result<> {
    if (!w) return {};
    auto c = w->commit();
    w.reset();
    rows = 0;
    if (!c) return fail(renamed(c.error(), "failed to commit tx", "commit"));
    return {};
  };
  for (;;) {
    // A stopped load (its run was aborted) ends between pages; the pages
    // committed before stay queued, as after a failure.
    if (env.ctx.stop.stop_requested()) return fail(loadStopped(kEntity));
    Result<OrderPage> page = pages.next();
    if (!page) {
      if (auto c = commit(); !c) return fail(c.error());
      return fail(page.error());
    }
    if (page->headers.empty()) break;
    if (!w) {
      auto begun = QueueWriter::Begin(env, std::string(integrationId), std::string(kEntity), "UPDATE", readAt);
      if (!begun) return fail(renamed(begun.error(), "failed to ", ""));
      w.emplace(std::move(*begun));
    }
    total += enqueueOrders(env, *w, page->headers, page->children, page->nfs);
    rows += page->headers.size();
    if (w->storeFailure()) return fail(endCallWith(env, *w->storeFailure(), static_cast<std::int64_t>(rows)));
    if (lastPage(page)) break;
    if (rows >= kCommitRows || !pages.ready()) {
      if (auto c = commit(); !c) return fail(c.error());
    }
  }
  if (auto c = commit(); !c) return fail(c.error());
  return total;
}

}  // namespace

// STRAIGHT_JOIN keeps `orcamento` first: the filter on the client's code makes its
// LEFT JOIN an inner one, and the optimizer would then start from `pessoa`, join every
// order and sort them all for each page of 200 instead of reading the stamp index.
std::string ordersHeaderSelect() {
  return "SELECT STRAIGHT_JOIN o.id, COALESCE(o.codigo_geral, '') AS codigo_geral, COALESCE(o.situacao, '') AS situacao,"
         " o.data_emissao, o.hora_emissao, o.data_faturamento, o.hora_faturamento, o.valor_bruto, o.valor_liquido,"
         " o.valor_pago, o.valor_produtos, o.desconto_itens, o.valor_acrescimo, o.valor_desconto, o.observacoes,"
         " cli.codigo_geral AS client_external_id, ven.codigo_geral AS vendedor_external_id,"
         " emp.codigo_geral AS company_external_id, pp.codigo_geral AS payment_plan_external_id,"
         " tp.codigo_geral AS price_table_external_id, o.sync_timestamp"
         " FROM orcamento o"
         " LEFT JOIN pessoa cli ON cli.id = o.cliente_id"
         " LEFT JOIN pessoa ven ON ven.id = o.vendedor_id"
         " LEFT JOIN empresa emp ON emp.id = o.empresa_id"
         " LEFT JOIN plano_pagamento pp ON pp.id = o.plano_pagamento_id"
         " LEFT JOIN tabela_preco tp ON tp.id = o.tabela_preco_id";
}

Result<std::vector<OrderRow>> fetchOrdersHeaders(erp::Querier& erp, std::string_view sql, const erp::Args& args) {
  auto rows = erp.query(sql, args);
  if (!rows) return fail(wrap("query orcamento", rows.error()));
  std::vector<OrderRow> out;
  while ((*rows)->next()) {
    RowReader r((*rows)->row());
    OrderRow o;
    o.ID = orZero(r.integer());
    o.CodigoGeral = orEmpty(r.text());
    o.Situacao = orEmpty(r.text());
    o.DataEmissao = dateText(r);
    o.HoraEmissao = r.text();
    o.DataFaturamento = dateText(r);
    o.HoraFaturamento = r.text();
    o.ValorBruto = r.number();
    o.ValorLiquido = r.number();
    o.ValorPago = r.number();
    o.ValorProdutos = r.number();
    o.DescontoItens = r.number();
    o.ValorAcrescimo = r.number();
    o.ValorDesconto = r.number();
    o.Observacoes = r.text();
    o.ClienteExternalID = r.text();
    o.VendedorExternalID = r.text();
    o.CompanyExternalID = r.text();
    o.PaymentPlanExternalID = r.text();
    o.PriceTableExternalID = r.text();
    o.SyncTimestamp = dateText(r);
    if (!r.ok()) return fail(wrap("scan orcamento", *r.error()));
    out.push_back(std::move(o));
  }
  if (auto e = (*rows)->err(); !e) return fail(e.error());
  return out;
}

namespace {

// The items of the orders bound in `args` (`n` ids), in sequence order; an item
// without its code or its product's code is left out.
Result<> loadOrderItems(erp::Querier& erp, std::size_t n, const erp::Args& args,
                        std::map<std::int64_t, OrderChildList>& out) {
  auto rows = erp.query(
      fmt::format("SELECT oi.orcamento_id, oi.id, oi.codigo_geral, oi.sequencia,"
                  " prod.codigo_geral AS product_external_id, oi.quantidade, oi.valor_unitario, oi.preco_venda,"
                  " oi.preco_custo, oi.tipo_preco, oi.valor_desconto, oi.valor_acrescimo, oi.valor_bruto,"
                  " oi.valor_liquido, emp.codigo_geral AS empresa_estoque_origem_external_id, oi.observacao"
                  " FROM orcamento_item oi"
                  " LEFT JOIN produto prod ON prod.id = oi.produto_id"
                  " LEFT JOIN empresa emp ON emp.id = oi.empresa_estoque_origem_id"
                  " WHERE oi.orcamento_id IN ({}) ORDER BY oi.orcamento_id, oi.sequencia",
                  sqlPlaceholders(n)),
      args);
  if (!rows) return fail(wrap("query orcamento_item", rows.error()));
  while ((*rows)->next()) {
    RowReader r((*rows)->row());
    std::int64_t orderId = orZero(r.integer()), id = orZero(r.integer());
    NullText code = r.text();
    NullInt seq = r.integer();
    NullText product = r.text();
    NullNumber qty = r.number(), unit = r.number(), sale = r.number(), cost = r.number();
    NullText priceType = r.text();
    NullNumber discount = r.number(), surcharge = r.number(), gross = r.number(), net = r.number();
    NullText sourceCompany = r.text(), notes = r.text();
    if (!r.ok()) return fail(wrap("scan orcamento_item", *r.error()));
    if (orEmpty(code).empty() || orEmpty(product).empty()) continue;
    addChild(out[orderId], [&](CanonicalObject& item) {
      item.number("cost_price", orZero(cost))
          .number("discount_amount", orZero(discount))
          .integer("erp_id", id)
          .text("external_id", orEmpty(code))
          .number("gross_amount", orZero(gross))
          .number("net_amount", orZero(net))
          .text("notes", orEmpty(notes))
          .text("price_type", orEmpty(priceType))
          .text("product_external_id", orEmpty(product))
          .number("quantity", orZero(qty))
          .number("sale_price", orZero(sale))
          .integer("sequence_number", orZero(seq))
          .text("source_company_external_id", orEmpty(sourceCompany))
          .number("surcharge_amount", orZero(surcharge))
          .number("unit_price", orZero(unit));
    });
  }
  if (auto e = (*rows)->err(); !e) return fail(e.error());
  return {};
}

// The payment titles of the same orders, in sequence order; one without its code
// is left out.
Result<> loadOrderTitles(erp::Querier& erp, std::size_t n, const erp::Args& args,
                         std::map<std::int64_t, OrderChildList>& out) {
  auto rows = erp.query(fmt::format("SELECT op.orcamento_id, op.id, op.codigo_geral, op.sequencia, op.vencimento,"
                                    " op.valor_pago, t.codigo_geral AS payment_title_external_id"
                                    " FROM orcamento_pag op LEFT JOIN titulo t ON t.id = op.titulo_id"
                                    " WHERE op.orcamento_id IN ({}) ORDER BY op.orcamento_id, op.sequencia",
                                    sqlPlaceholders(n)),
                        args);
  if (!rows) return fail(wrap("query orcamento_pag", rows.error()));
  while ((*rows)->next()) {
    RowReader r((*rows)->row());
    std::int64_t orderId = orZero(r.integer()), id = orZero(r.integer());
    NullText code = r.text();
    NullInt seq = r.integer();
    NullText due = dateText(r);
    NullNumber paid = r.number();
    NullText title = r.text();
    if (!r.ok()) return fail(wrap("scan orcamento_pag", *r.error()));
    if (orEmpty(code).empty()) continue;
    addChild(out[orderId], [&](CanonicalObject& t) {
      t.number("amount", orZero(paid))
          .text("due_date", ymd(due))
          .integer("erp_id", id)
          .text("external_id", orEmpty(code))
          .number("paid_amount", orZero(paid))
          .text("payment_title_external_id", orEmpty(title))
          .integer("sequence_number", orZero(seq))
          .text("status", "pending");
    });
  }
  if (auto e = (*rows)->err(); !e) return fail(e.error());
  return {};
}

}  // namespace

Result<OrderChildren> loadOrderChildren(erp::Querier& erp, const std::vector<std::int64_t>& ids) {
  OrderChildren out;
  if (ids.empty()) return out;
  const erp::Args args = erp::idArgs(ids);
  if (auto r = loadOrderItems(erp, ids.size(), args, out.items); !r) return fail(r.error());
  if (auto r = loadOrderTitles(erp, ids.size(), args, out.titles); !r) return fail(r.error());
  for (auto* lists : {&out.items, &out.titles})
    for (auto& [order, list] : *lists) list.json += ']';
  return out;
}

Result<std::map<std::int64_t, OrderNF>> loadLatestNF(erp::Querier& erp, Logger& log,
                                                     const std::vector<std::int64_t>& ids) {
  std::map<std::int64_t, OrderNF> out;
  if (ids.empty()) return out;
  auto rows = erp.query(
      fmt::format("SELECT nf.orcamento_id, COALESCE(nf.numero, 0), COALESCE(nf.chave_acesso, ''),"
                  " COALESCE(nf.serie_nfe, ''), COALESCE(nf.modelo, ''), COALESCE(nf.situacao, ''),"
                  " COALESCE(nf.protocolo, ''), COALESCE(nf.protocolo_dh, ''), COALESCE(nf.cstat, 0),"
                  " COALESCE(DATE_FORMAT(nf.data_emissao, '%Y-%m-%d'), ''),"
                  " COALESCE(nf.justificativa_cancelamento, ''), COALESCE(nf.valor_nota, 0)"
                  " FROM nota_fiscal nf"
                  " JOIN (SELECT orcamento_id, MAX(id) AS latest_id FROM nota_fiscal"
                  " WHERE tipo = 'Saida' AND orcamento_id IN ({}) GROUP BY orcamento_id) latest"
                  " ON latest.orcamento_id = nf.orcamento_id AND latest.latest_id = nf.id"
                  " WHERE (nf.situacao IN ('Autorizado','Confirmada') AND nf.numero IS NOT NULL AND nf.numero > 0)"
                  " OR nf.situacao = 'Cancelado'",
                  sqlPlaceholders(ids.size())),
      erp::idArgs(ids));
  if (!rows) {
    // Only an ERP without invoices may send its orders without invoice keys.
    auto exists = tableExists(erp, "nota_fiscal");
    if (exists && !*exists) {
      log.warn("[orders/nf] consulta nota_fiscal falhou (NF não será incluída): {}", rows.error());
      return out;
    }
    return fail(wrap("query nota_fiscal", rows.error()));
  }
  while ((*rows)->next()) {
    RowReader r((*rows)->row());
    std::int64_t orderId = orZero(r.integer()), numero = orZero(r.integer());
    OrderNF nf;
    nf.ChaveAcesso = orEmpty(r.text());
    nf.SerieNFe = orEmpty(r.text());
    nf.Modelo = orEmpty(r.text());
    nf.Situacao = orEmpty(r.text());
    nf.Protocolo = orEmpty(r.text());
    nf.ProtocoloDH = orEmpty(r.text());
    nf.Cstat = orZero(r.integer());
    nf.DataEmissao = orEmpty(r.text());
    nf.JustifCancel = orEmpty(r.text());
    nf.ValorNota = orZero(r.number());
    if (!r.ok()) return fail(wrap("scan nota_fiscal", *r.error()));
    if (numero > 0) nf.Numero = std::to_string(numero);
    out[orderId] = std::move(nf);
  }
  if (auto e = (*rows)->err(); !e) return fail(e.error());
  return out;
}

std::int64_t enqueueOrders(ReaderEnv& env, QueueWriter& w, const std::vector<OrderRow>& headers,
                           const OrderChildren& children, const std::map<std::int64_t, OrderNF>& nfs) {
  std::int64_t written = 0;
  std::string data;
  for (const auto& o : headers) {
    if (o.CodigoGeral.empty()) continue;
    std::size_t itemCount = 0, titleCount = 0;
    const OrderNF* nf = nullptr;
    if (auto it = nfs.find(o.ID); it != nfs.end()) nf = &it->second;
    // The record written in canonical form member by member, keys in ascending
    // order (see CanonicalObject), the children as they were read.
    data.clear();
    CanonicalObject rec(data);
    auto attach = [&](const std::map<std::int64_t, OrderChildList>& lists, std::string_view key,
                         std::size_t& count) {
      auto it = lists.find(o.ID);
      if (it == lists.end() || it->second.count == 0) {
        rec.null(key);
        return;
      }
      count = it->second.count;
      rec.raw(key, it->second.json, it->second.error);
    };
    auto nfText = [&](std::string_view key, const std::string OrderNF::*field) {
      if (nf && !(nf->*field).empty()) rec.text(key, nf->*field);
    };
    rec.text("client_external_id", orEmpty(o.ClienteExternalID))
        .text("company_external_id", orEmpty(o.CompanyExternalID))
        .number("discount_amount", orZero(o.ValorDesconto))
        .integer("erp_id", o.ID)
        .text("external_id", o.CodigoGeral)
        .number("gross_amount", orZero(o.ValorBruto))
        .text("id", o.CodigoGeral)
        .text("invoiced_at", ymd(o.DataFaturamento))
        .text("invoiced_time", orEmpty(o.HoraFaturamento))
        .text("issued_at", ymd(o.DataEmissao))
        .text("issued_time", orEmpty(o.HoraEmissao));
    attach(children.items, "items", itemCount);
    rec.number("items_discount", orZero(o.DescontoItens)).number("net_amount", orZero(o.ValorLiquido));
    nfText("nf_cancel_reason", &OrderNF::JustifCancel);
    if (nf && nf->Cstat != 0) rec.integer("nf_cstat", nf->Cstat);
    nfText("nf_issued_at", &OrderNF::DataEmissao);
    nfText("nf_key", &OrderNF::ChaveAcesso);
    nfText("nf_model", &OrderNF::Modelo);
    nfText("nf_number", &OrderNF::Numero);
    nfText("nf_protocol", &OrderNF::Protocolo);
    nfText("nf_protocol_dt", &OrderNF::ProtocoloDH);
    nfText("nf_series", &OrderNF::SerieNFe);
    nfText("nf_status", &OrderNF::Situacao);
    if (nf && nf->ValorNota != 0) rec.number("nf_total_amount", nf->ValorNota);
    rec.text("notes", orEmpty(o.Observacoes))
        .number("paid_amount", orZero(o.ValorPago))
        .text("payment_plan_external_id", orEmpty(o.PaymentPlanExternalID))
        .text("price_table_external_id", orEmpty(o.PriceTableExternalID))
        .number("products_amount", orZero(o.ValorProdutos))
        .text("seller_external_id", orEmpty(o.VendedorExternalID))
        .text("status", o.Situacao)
        .number("surcharge_amount", orZero(o.ValorAcrescimo));
    attach(children.titles, "titles", titleCount);
    if (auto closed = rec.close(); !closed) {
      env.log.error("[orders] marshal {}: {}", o.CodigoGeral, closed.error());
      continue;
    }
    const std::string checksum = formatChecksum(
        "%s:%s:%.4f:%d:%d:%s:%s:%s",
        {o.CodigoGeral, o.Situacao, orZero(o.ValorLiquido), static_cast<std::int64_t>(itemCount),
         static_cast<std::int64_t>(titleCount), nf ? nf->Numero : std::string(), nf ? nf->Situacao : std::string(),
         orEmpty(o.PriceTableExternalID)});
    std::string insertError;
    switch (w.put(o.CodigoGeral, data, checksum, o.SyncTimestamp.value_or(""), true, "", "", &insertError)) {
      case QueueWriter::Outcome::Queued: ++written; break;
      case QueueWriter::Outcome::Duplicate: break;
      case QueueWriter::Outcome::Failed:
        if (w.storeFailure()) return written;  // the store failed, not this order: the call ends
        env.log.error("[orders] insert sync_queue {}: {}", o.CodigoGeral, insertError);
        break;
    }
  }
  return written;
}

Result<> queueInitialLoadOrders(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp) {
  const std::int64_t candidates =
      countOrZero(erp, "SELECT COUNT(*) FROM orcamento WHERE data_emissao >= DATE_SUB(CURDATE(), INTERVAL ? DAY)",
                  {std::int64_t{kWindowDays}});
  env.log.info("[orders] InitialLoad window={}d, candidatos={}", kWindowDays, candidates);
  const ReadTime readAt = readTimeFor(env, erp, kEntity);
  const std::string sql =
      fmt::format("{} WHERE o.data_emissao >= DATE_SUB(CURDATE(), INTERVAL ? DAY) AND {} ORDER BY o.id ASC "
                  "LIMIT ? OFFSET ?",
                  ordersHeaderSelect(), kCodeFilters);
  auto total = runPages(env, integrationId, erp, readAt,
                        [&](std::int64_t k, const OrderRow*) {
                          return fetchOrdersHeaders(erp, sql, {std::int64_t{kWindowDays}, std::int64_t{kPageSize},
                                                               k * kPageSize});
                        });
  if (!total) return fail(total.error());
  env.log.info("[InitialLoad] orders: {} enfileirados (de {} candidatos)", *total, candidates);
  return {};
}

Result<std::int64_t> pollChangesOrders(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp,
                                       const Since& since) {
  auto has = columnExists(erp, "orcamento", "sync_timestamp");
  if (!has) return fail(wrap("checking sync_timestamp on orcamento", has.error()));
  if (!*has) {
    env.log.warn("[orders] coluna orcamento.sync_timestamp não existe — pollChangesOrders pulado");
    return 0;
  }
  const std::string sql = fmt::format(
      "{} WHERE (o.sync_timestamp > ? OR (o.sync_timestamp = ? AND o.id > ?)) AND {} "
      "ORDER BY o.sync_timestamp, o.id LIMIT ?",
      ordersHeaderSelect(), kCodeFilters);
  // Pages are fetched one after another (see PageReader), so the cursor moves on
  // from each page's last row as it does when one thread reads them all.
  std::string cursorTime = since.bound();
  std::int64_t cursorId = 0;
  const ReadTime readAt = readTimeFor(env, erp, kEntity);
  auto total = runPages(env, integrationId, erp, readAt,
                        [&](std::int64_t k, const OrderRow* previous) -> Result<std::vector<OrderRow>> {
                          if (previous) {
                            if (previous->SyncTimestamp) cursorTime = *previous->SyncTimestamp;
                            cursorId = previous->ID;
                          }
                          auto headers = fetchOrdersHeaders(erp, sql, {cursorTime, cursorTime, cursorId,
                                                                       std::int64_t{kPageSize}});
                          if (!headers) return fail(wrap(fmt::format("poll orders (iter={})", k), headers.error()));
                          return headers;
                        });
  if (!total) return fail(total.error());
  if (*total > 0) env.log.info("[orders/delta] enfileirados={} (cursor avançado)", *total);
  return *total;
}

}  // namespace livanto
