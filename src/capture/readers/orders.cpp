#include "capture/readers/orders.h"

#include "capture/checksum.h"
#include "capture/trigger_installer.h"
#include "base/logger.h"

namespace livanto {

namespace {

constexpr std::string_view kEntity = "orders";
constexpr int kPageSize = 200;
constexpr int kWindowDays = 30;
constexpr std::string_view kCodeFilters =
    "(o.codigo_geral IS NOT NULL AND o.codigo_geral != '') AND (cli.codigo_geral IS NOT NULL AND cli.codigo_geral != "
    "'')";

std::string placeholders(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i == 0 ? "?" : ", ?";
  return s;
}

erp::Args idArgs(const std::vector<std::int64_t>& ids) {
  erp::Args args;
  args.reserve(ids.size());
  for (auto id : ids) args.emplace_back(id);
  return args;
}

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

// The local write errors under this reader's own names.
Error renamed(const Error& e, std::string_view from, std::string_view to) {
  if (e.message.starts_with(from)) return Error(std::string(to) + e.message.substr(from.size()), e.kind);
  return e;
}

Result<std::int64_t> writePage(ReaderEnv& env, std::string_view integrationId, const ReadTime& readAt,
                               const std::vector<OrderRow>& headers, const OrderChildren& children,
                               const std::map<std::int64_t, OrderNF>& nfs) {
  auto w = QueueWriter::Begin(env, std::string(integrationId), std::string(kEntity), "UPDATE", readAt);
  if (!w) return fail(renamed(w.error(), "failed to ", ""));
  std::int64_t n = enqueueOrders(env, *w, headers, children, nfs);
  if (auto c = w->commit(); !c) return fail(renamed(c.error(), "failed to commit tx", "commit"));
  return n;
}

// Children and invoices of one page, then its transaction.
Result<std::int64_t> processPage(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp,
                                 const ReadTime& readAt, const std::vector<OrderRow>& headers) {
  std::vector<std::int64_t> ids;
  ids.reserve(headers.size());
  for (const auto& h : headers) ids.push_back(h.ID);
  auto children = loadOrderChildren(erp, ids);
  if (!children) return fail(children.error());
  auto nfs = loadLatestNF(erp, env.log, ids);
  if (!nfs) return fail(nfs.error());
  return writePage(env, integrationId, readAt, headers, *children, *nfs);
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

Result<OrderChildren> loadOrderChildren(erp::Querier& erp, const std::vector<std::int64_t>& ids) {
  OrderChildren out;
  if (ids.empty()) return out;
  const erp::Args args = idArgs(ids);
  {
    auto rows = erp.query(
        fmt::format("SELECT oi.orcamento_id, oi.id, oi.codigo_geral, oi.sequencia,"
                    " prod.codigo_geral AS product_external_id, oi.quantidade, oi.valor_unitario, oi.preco_venda,"
                    " oi.preco_custo, oi.tipo_preco, oi.valor_desconto, oi.valor_acrescimo, oi.valor_bruto,"
                    " oi.valor_liquido, emp.codigo_geral AS empresa_estoque_origem_external_id, oi.observacao"
                    " FROM orcamento_item oi"
                    " LEFT JOIN produto prod ON prod.id = oi.produto_id"
                    " LEFT JOIN empresa emp ON emp.id = oi.empresa_estoque_origem_id"
                    " WHERE oi.orcamento_id IN ({}) ORDER BY oi.orcamento_id, oi.sequencia",
                    placeholders(ids.size())),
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
      Record item;
      item.set("external_id", orEmpty(code))
          .set("erp_id", id)
          .set("sequence_number", orZero(seq))
          .set("product_external_id", orEmpty(product))
          .set("quantity", orZero(qty))
          .set("unit_price", orZero(unit))
          .set("sale_price", orZero(sale))
          .set("cost_price", orZero(cost))
          .set("price_type", orEmpty(priceType))
          .set("discount_amount", orZero(discount))
          .set("surcharge_amount", orZero(surcharge))
          .set("gross_amount", orZero(gross))
          .set("net_amount", orZero(net))
          .set("source_company_external_id", orEmpty(sourceCompany))
          .set("notes", orEmpty(notes));
      out.items[orderId].push_back(std::move(item));
    }
    if (auto e = (*rows)->err(); !e) return fail(e.error());
  }
  auto rows = erp.query(fmt::format("SELECT op.orcamento_id, op.id, op.codigo_geral, op.sequencia, op.vencimento,"
                                    " op.valor_pago, t.codigo_geral AS payment_title_external_id"
                                    " FROM orcamento_pag op LEFT JOIN titulo t ON t.id = op.titulo_id"
                                    " WHERE op.orcamento_id IN ({}) ORDER BY op.orcamento_id, op.sequencia",
                                    placeholders(ids.size())),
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
    Record t;
    t.set("external_id", orEmpty(code))
        .set("erp_id", id)
        .set("sequence_number", orZero(seq))
        .set("due_date", ymd(due))
        .set("amount", orZero(paid))
        .set("paid_amount", orZero(paid))
        .set("payment_title_external_id", orEmpty(title))
        .set("status", "pending");
    out.titles[orderId].push_back(std::move(t));
  }
  if (auto e = (*rows)->err(); !e) return fail(e.error());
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
                  placeholders(ids.size())),
      idArgs(ids));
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
  for (const auto& o : headers) {
    if (o.CodigoGeral.empty()) continue;
    Record rec;
    rec.set("id", o.CodigoGeral)
        .set("external_id", o.CodigoGeral)
        .set("erp_id", o.ID)
        .set("status", o.Situacao)
        .set("issued_at", ymd(o.DataEmissao))
        .set("issued_time", orEmpty(o.HoraEmissao))
        .set("invoiced_at", ymd(o.DataFaturamento))
        .set("invoiced_time", orEmpty(o.HoraFaturamento))
        .set("gross_amount", orZero(o.ValorBruto))
        .set("net_amount", orZero(o.ValorLiquido))
        .set("paid_amount", orZero(o.ValorPago))
        .set("products_amount", orZero(o.ValorProdutos))
        .set("items_discount", orZero(o.DescontoItens))
        .set("surcharge_amount", orZero(o.ValorAcrescimo))
        .set("discount_amount", orZero(o.ValorDesconto))
        .set("notes", orEmpty(o.Observacoes))
        .set("client_external_id", orEmpty(o.ClienteExternalID))
        .set("seller_external_id", orEmpty(o.VendedorExternalID))
        .set("company_external_id", orEmpty(o.CompanyExternalID))
        .set("payment_plan_external_id", orEmpty(o.PaymentPlanExternalID))
        .set("price_table_external_id", orEmpty(o.PriceTableExternalID));
    std::size_t itemCount = 0, titleCount = 0;
    if (auto it = children.items.find(o.ID); it != children.items.end() && !it->second.empty()) {
      itemCount = it->second.size();
      rec.set("items", it->second);
    } else {
      rec.set("items", nullptr);
    }
    if (auto it = children.titles.find(o.ID); it != children.titles.end() && !it->second.empty()) {
      titleCount = it->second.size();
      rec.set("titles", it->second);
    } else {
      rec.set("titles", nullptr);
    }
    const OrderNF* nf = nullptr;
    if (auto it = nfs.find(o.ID); it != nfs.end()) nf = &it->second;
    if (nf) {
      auto optional = [&rec](const char* key, const std::string& v) {
        if (!v.empty()) rec.set(key, v);
      };
      optional("nf_number", nf->Numero);
      optional("nf_key", nf->ChaveAcesso);
      optional("nf_series", nf->SerieNFe);
      optional("nf_model", nf->Modelo);
      optional("nf_status", nf->Situacao);
      optional("nf_protocol", nf->Protocolo);
      optional("nf_protocol_dt", nf->ProtocoloDH);
      optional("nf_issued_at", nf->DataEmissao);
      optional("nf_cancel_reason", nf->JustifCancel);
      if (nf->Cstat != 0) rec.set("nf_cstat", nf->Cstat);
      if (nf->ValorNota != 0) rec.set("nf_total_amount", nf->ValorNota);
    }
    auto data = rec.json();
    if (!data) {
      env.log.error("[orders] marshal {}: {}", o.CodigoGeral, data.error());
      continue;
    }
    const std::string checksum = formatChecksum(
        "%s:%s:%.4f:%d:%d:%s:%s:%s",
        {o.CodigoGeral, o.Situacao, orZero(o.ValorLiquido), static_cast<std::int64_t>(itemCount),
         static_cast<std::int64_t>(titleCount), nf ? nf->Numero : std::string(), nf ? nf->Situacao : std::string(),
         orEmpty(o.PriceTableExternalID)});
    std::string insertError;
    switch (w.put(o.CodigoGeral, *data, checksum, o.SyncTimestamp.value_or(""), true, "", "", &insertError)) {
      case QueueWriter::Outcome::Queued: ++written; break;
      case QueueWriter::Outcome::Duplicate: break;
      case QueueWriter::Outcome::Failed:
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
  std::int64_t total = 0;
  for (std::int64_t offset = 0;; offset += kPageSize) {
    auto headers = fetchOrdersHeaders(
        erp, sql, {std::int64_t{kWindowDays}, std::int64_t{kPageSize}, offset});
    if (!headers) return fail(headers.error());
    if (headers->empty()) break;
    auto n = processPage(env, integrationId, erp, readAt, *headers);
    if (!n) return fail(n.error());
    total += *n;
    if (static_cast<int>(headers->size()) < kPageSize) break;
  }
  env.log.info("[InitialLoad] orders: {} enfileirados (de {} candidatos)", total, candidates);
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
  std::string cursorTime = since.bound();
  std::int64_t cursorId = 0, total = 0;
  const ReadTime readAt = readTimeFor(env, erp, kEntity);
  for (std::int64_t page = 0;; ++page) {
    auto headers = fetchOrdersHeaders(erp, sql, {cursorTime, cursorTime, cursorId, std::int64_t{kPageSize}});
    if (!headers) return fail(wrap(fmt::format("poll orders (iter={})", page), headers.error()));
    if (headers->empty()) break;
    auto n = processPage(env, integrationId, erp, readAt, *headers);
    if (!n) return fail(n.error());
    total += *n;
    const OrderRow& last = headers->back();
    if (last.SyncTimestamp) cursorTime = *last.SyncTimestamp;
    cursorId = last.ID;
    if (static_cast<int>(headers->size()) < kPageSize) break;
  }
  if (total > 0) env.log.info("[orders/delta] enfileirados={} (cursor avançado)", total);
  return total;
}

}  // namespace livanto
