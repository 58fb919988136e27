/*
 * Turns rows of the ERP's product table into queue records, through a streamed initial load and a
 * keyset change poll. Each query is assembled from shared select fragments, and readProduct takes
 * the columns back in exactly that order, with one flag for the columns that differ. The row rules
 * then skip products without a code or description and start from the same common record; the load
 * adds the tax keys, whose enum texts go through the code tables at the top. Each rule builds its
 * own checksum.
 */
#include "capture/readers/products.h"

#include "capture/cdc_engine.h"
#include "capture/checksum.h"
#include "capture/poll_changes.h"
#include "base/logger.h"
#include "base/text.h"

namespace livanto {

// The numbers in this table and the two below go into both the record and the load's checksum, so
// renumbering an entry changes what is sent and the checksum of each product that uses it.
constexpr Code<std::int64_t> kBcStModality[] = {
    {"PrecoTabelado", 1}, {"ListaNegativa", 2},       {"ListaPositiva", 3}, {"ListaNeutra", 4},
    {"MargemValorAgregado", 5}, {"Pauta", 6}, {"ValorOperacao", 7},
};
// constexpr alone would give this object internal linkage; the extern declaration in the header,
// seen first, is what makes it usable from other files. The same holds for the two code tables
// below.
constexpr EnumCodes bcStModalityCodes{kBcStModality};

constexpr Code<std::int64_t> kProductOrigin[] = {
    {"Nacional", 1},
    {"EstrangeiraImportacaoDireta", 2},
    {"EstrangeiraAdquiridaMercado", 3},
    {"NacionalConteudoImportacao", 4},
    {"NacionalProcessoBasico", 5},
    {"EstrangeiraSemSimilar", 6},
    {"EstrangeiraMercadoSemSimilar", 7},
    {"NacionalConteudoSuperior70", 8},
    {"NacionalBemCamex", 9},
};
constexpr EnumCodes productOriginCodes{kProductOrigin};

constexpr Code<std::int64_t> kMerchandiseType[] = {
    {"Revenda", 1},           {"MateriaPrima", 2},     {"Embalagem", 3},  {"ProdutoEmProcesso", 4},
    {"ProdutoAcabado", 5},    {"Subproduto", 6},       {"ProdutoIntermediario", 7},
    {"UsoConsumo", 8},        {"AtivoImobilizado", 9}, {"Servico", 10},   {"OutrosInsumos", 11},
    {"Outro", 12},
};
constexpr EnumCodes merchandiseTypeCodes{kMerchandiseType};

// The name is looked up before the text is tried as a number, and a number is not checked against
// the table: for merchandise types, Revenda gives (1, true) and 99 gives (99, true). The flag
// tells a text of 0, which gives (0, true), from no usable value, (0, false).
std::pair<std::int64_t, bool> parseNorvixEnum(std::string_view value, bool present, const EnumCodes& codes) {
  if (!present) return {0, false};
  value = trimBlanks(value);
  if (value.empty()) return {0, false};
  if (const std::int64_t* code = findCode(codes, value)) return {*code, true};
  if (auto n = parseInteger(value)) return {*n, true};
  return {0, false};
}

namespace {

constexpr std::string_view kEntity = "products";
constexpr std::string_view kPictureTable = "produto";

// Left joins keep a product that has no unit, manufacturer or group; its columns from those tables
// come back NULL and are sent as empty text.
constexpr std::string_view kJoins =
    " FROM produto"
    " LEFT JOIN unidade ON unidade.id = produto.unidade_id"
    " LEFT JOIN fabricante ON fabricante.id = produto.fabricante_id"
    " LEFT JOIN produto_grupo grupo ON grupo.id = produto.grupo_id";

// The stock is a subquery because a join to the per-company rows would repeat the product once per
// company. SUM over no rows is NULL, so COALESCE gives 0 for a product without stock rows.
// Fragments end without a comma; the query builders put the commas between them.
constexpr std::string_view kHead =
    "SELECT produto.id, produto.codigo_geral, produto.codigo_referencia, produto.codigo_barra, produto.descricao,"
    " (SELECT COALESCE(SUM(pee.estoque), 0) FROM produto_estoque_empresa pee WHERE pee.produto_id = produto.id)"
    " AS estoque,"
    " produto.valor_custo, produto.valor_venda, produto.atacado_valor, produto.atacado_quantidade,"
    " produto.inativo, unidade.sigla AS unidade, fabricante.descricao AS fabricante,"
    " grupo.codigo_geral AS grupo_codigo_geral, produto.imagem_guid";

constexpr std::string_view kFlags =
    " CAST(produto.nao_exibir_aplicativos_externos AS UNSIGNED) AS nao_exibir_aplicativos_externos,"
    " CAST(produto.nao_vendavel AS UNSIGNED) AS nao_vendavel, produto.desconto_maximo,"
    " CAST(produto.nao_permite_desconto AS UNSIGNED) AS nao_permite_desconto,"
    " COALESCE(produto.estoque_reservado, 0) AS estoque_reservado";

// Needs the join to tributo, which productsInitialLoadQuery alone adds.
constexpr std::string_view kTax =
    " tributo.codigo_geral AS tributo_codigo_geral, produto.modalidade_bc_st, produto.percentual_mva,"
    " produto.origem, produto.ncm, produto.cest, produto.tipo_mercadoria, produto.cst_pis_sai,"
    " produto.cst_cofins_sai";

constexpr std::string_view kTail = " produto.comissao_vista, produto.comissao_prazo";

// The columns both readers share, in select order; `withTimestamp` for the poll.
struct ProductRow {
  std::string id;
  NullText codigoGeral, codigoReferencia, codigoBarra, descricao;
  NullNumber estoque, valorCusto, valorVenda, atacadoValor, atacadoQuantidade;
  NullText inativo, unidade, fabricante, grupoCodigoGeral, imagemGuid;
  // Filled for the change poll alone; the load leaves it NULL.
  NullText syncTimestamp;
  NullInt naoExibir, naoVendavel;
  NullNumber descontoMaximo;
  NullInt naoPermiteDesconto;
  NullNumber estoqueReservado;
  // From here to cstCofinsSai the fields are filled by the load alone.
  NullText tributoCodigoGeral, modalidadeBcSt;
  NullNumber percentualMva;
  NullText origem, ncm, cest, tipoMercadoria, cstPisSai, cstCofinsSai;
  NullNumber comissaoVista, comissaoPrazo;
};

// Each call on r takes the next column, so the statements must follow the select order. The load
// has 15 head, 5 flag, 9 tax and 2 commission columns, 31 in all; the poll has 15, the stamp, 5
// and 2, which makes 23. A column added to a fragment needs its read at the same place here, or
// the later fields are read from the wrong columns.
ProductRow readProduct(RowReader& r, bool changePoll) {
  ProductRow p;
  p.id = r.id();
  p.codigoGeral = r.text();
  p.codigoReferencia = r.text();
  p.codigoBarra = r.text();
  p.descricao = r.text();
  p.estoque = r.number();
  p.valorCusto = r.number();
  p.valorVenda = r.number();
  p.atacadoValor = r.number();
  p.atacadoQuantidade = r.number();
  p.inativo = r.text();
  p.unidade = r.text();
  p.fabricante = r.text();
  p.grupoCodigoGeral = r.text();
  p.imagemGuid = r.text();
  if (changePoll) p.syncTimestamp = r.timeText();
  p.naoExibir = r.integer();
  p.naoVendavel = r.integer();
  p.descontoMaximo = r.number();
  p.naoPermiteDesconto = r.integer();
  p.estoqueReservado = r.number();
  if (!changePoll) {
    p.tributoCodigoGeral = r.text();
    p.modalidadeBcSt = r.text();
    p.percentualMva = r.number();
    p.origem = r.text();
    p.ncm = r.text();
    p.cest = r.text();
    p.tipoMercadoria = r.text();
    p.cstPisSai = r.text();
    p.cstCofinsSai = r.text();
  }
  p.comissaoVista = r.number();
  p.comissaoPrazo = r.number();
  return p;
}

// The 24 keys both readers send.
Record commonRecord(const ProductRow& p) {
  const std::string& code = orEmpty(p.codigoGeral);
  Record rec;
  rec.set("id", code)
      .set("external_id", code)
      .set("erp_id", p.id)
      .set("code", orEmpty(p.codigoReferencia))
      .set("name", orEmpty(p.descricao))
      .set("description", orEmpty(p.descricao))
      .set("barcode", orEmpty(p.codigoBarra))
      .set("cost_price", orZero(p.valorCusto))
      .set("price", orZero(p.valorVenda))
      .set("wholesale_price", orZero(p.atacadoValor))
      .set("min_wholesale_quantity", orZero(p.atacadoQuantidade))
      .set("stock", orZero(p.estoque))
      .set("reserved_stock", orZero(p.estoqueReservado))
      .set("unit", orEmpty(p.unidade))
      .set("manufacturer", orEmpty(p.fabricante))
      .set("product_group_external_id", orEmpty(p.grupoCodigoGeral))
      .set("image_guid", orEmpty(p.imagemGuid))
      .set("active", !getInactive(p.inativo))
      .set("hide_in_mobile", flagSet(p.naoExibir))
      .set("not_sellable", flagSet(p.naoVendavel))
      .set("max_discount", orZero(p.descontoMaximo))
      .set("disallow_discount", flagSet(p.naoPermiteDesconto))
      .set("cash_commission_percent", orZero(p.comissaoVista))
      .set("installment_commission_percent", orZero(p.comissaoPrazo));
  return rec;
}

std::pair<std::int64_t, bool> enumOf(const NullText& v, const EnumCodes& codes) {
  return parseNorvixEnum(orEmpty(v), v.has_value(), codes);
}

// An enum without a usable value is sent as null rather than 0, since 0 is also what
// parseNorvixEnum returns for the text 0.
RecordValue codeOrNull(std::pair<std::int64_t, bool> c) {
  return c.second ? RecordValue(c.first) : RecordValue(nullptr);
}

}  // namespace

std::string productsInitialLoadQuery() {
  // The tributo join follows kJoins instead of being part of it, so the poll does not join a table
  // it reads nothing from.
  return fmt::format("{},{},{},{}{} LEFT JOIN tributo ON tributo.id = produto.tributo_id LIMIT 1000000", kHead,
                     kFlags, kTax, kTail, kJoins);
}

std::string productsChangePollQuery() {
  // The stamp sits between head and flags, where readProduct expects it when changePoll is true.
  // No WHERE or LIMIT is written here; runKeysetPoll gets this text as its select.
  return fmt::format("{}, produto.sync_timestamp,{},{}{}", kHead, kFlags, kTail, kJoins);
}

Result<> queueInitialLoadProducts(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp) {
  StreamSpec spec;
  spec.entityType = kEntity;
  spec.sql = productsInitialLoadQuery();
  spec.queryError = "failed to query produto";
  spec.pictureTable = kPictureTable;
  spec.lines = RowLines::everyRow();
  auto rule = [&env](const erp::Row& row) {
    RowReader r(row);
    ProductRow p = readProduct(r, false);
    if (!r.ok()) return RowResult::unreadable(*r.error());
    const std::string& code = orEmpty(p.codigoGeral);
    if (code.empty()) {
      env.log.warn("[QueueInitialLoad] Skipping product without codigo_geral: id={}", p.id);
      return RowResult::skip("sem_codigo_geral");
    }
    if (orEmpty(p.descricao).empty()) {
      env.log.warn("[QueueInitialLoad] Skipping product with empty description: external_id={}", code);
      return RowResult::skip("sem_descricao");
    }
    auto bcSt = enumOf(p.modalidadeBcSt, bcStModalityCodes);
    auto origin = enumOf(p.origem, productOriginCodes);
    auto merch = enumOf(p.tipoMercadoria, merchandiseTypeCodes);
    RowResult out;
    out.externalId = code;
    out.pictureGuid = orEmpty(p.imagemGuid);
    out.record = commonRecord(p);
    out.record.set("tax_rule_external_id", orEmpty(p.tributoCodigoGeral))
        .set("bc_st_modality", codeOrNull(bcSt))
        .set("mva_percent", orZero(p.percentualMva))
        .set("product_origin", codeOrNull(origin))
        .set("ncm", orEmpty(p.ncm))
        .set("cest", orEmpty(p.cest))
        .set("merchandise_type", codeOrNull(merch))
        .set("cst_pis_out", orEmpty(p.cstPisSai))
        .set("cst_cofins_out", orEmpty(p.cstCofinsSai));
    // Values are matched to the format by position, 19 of each, so a field is added or removed in
    // both. An enum without a usable value enters as 0 here, though the record holds null.
    out.checksum = formatChecksum(
        "%s:%s:%s:%s:%v:%v:%v:%s:%.4f:%s:%d:%.4f:%d:%s:%s:%d:%.4f:%.4f:%v",
        {code, orEmpty(p.descricao), orEmpty(p.codigoBarra), orEmpty(p.imagemGuid), flagSet(p.naoExibir),
         orZero(p.descontoMaximo), flagSet(p.naoPermiteDesconto), p.id, orZero(p.estoqueReservado),
         orEmpty(p.tributoCodigoGeral), bcSt.first, orZero(p.percentualMva), origin.first, orEmpty(p.ncm),
         orEmpty(p.cest), merch.first, orZero(p.comissaoVista), orZero(p.comissaoPrazo), flagSet(p.naoVendavel)});
    return out;
  };
  auto stats = runStreamLoad(env, erp, integrationId, spec, rule);
  if (!stats) return fail(stats.error());
  // Logged after the commit, so the count never names rows that were rolled back.
  env.log.info("[InitialLoad] products: {} registros enfileirados", stats->queued);
  return {};
}

Result<std::int64_t> pollChangesProducts(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp,
                                         const Since& since) {
  KeysetSpec spec;
  spec.entityType = kEntity;
  spec.select = productsChangePollQuery();
  spec.alias = "produto";
  spec.pageError = "failed to poll products (iter={})";
  spec.pictureTable = kPictureTable;
  auto rule = [&env](const erp::Row& row) {
    RowReader r(row);
    ProductRow p = readProduct(r, true);
    if (!r.ok()) return RowResult::unreadable(*r.error());
    // The cursor position is set before the skip tests, so a skipped row still carries its stamp
    // and id.
    RowResult out = RowResult::at(orEmpty(p.syncTimestamp), p.id);
    const std::string& code = orEmpty(p.codigoGeral);
    if (code.empty()) return std::move(out).skipped("sem_codigo_geral");
    if (orEmpty(p.descricao).empty()) {
      env.log.warn("[PollChanges] products: pulando produto sem descricao — id={} external_id={}", p.id, code);
      return std::move(out).skipped("sem_descricao");
    }
    out.externalId = code;
    out.pictureGuid = orEmpty(p.imagemGuid);
    out.record = commonRecord(p);
    // Unlike the load's, this checksum covers price, wholesale price, stock and active state, so a
    // change in one of them shows as a new checksum. The tax fields are absent because the poll
    // does not read them.
    out.checksum = formatChecksum(
        "%s:%s:%s:%v:%v:%v:%v:%s:%v:%v:%v:%s:%.4f:%.4f:%.4f:%v",
        {code, orEmpty(p.descricao), orEmpty(p.codigoBarra), orZero(p.valorVenda), orZero(p.atacadoValor),
         orZero(p.estoque), !getInactive(p.inativo), orEmpty(p.imagemGuid), flagSet(p.naoExibir),
         orZero(p.descontoMaximo), flagSet(p.naoPermiteDesconto), p.id, orZero(p.estoqueReservado),
         orZero(p.comissaoVista), orZero(p.comissaoPrazo), flagSet(p.naoVendavel)});
    return out;
  };
  auto stats = runKeysetPoll(env, erp, integrationId, since, spec, rule);
  if (!stats) return fail(stats.error());
  env.log.info(
      "[PollChanges] products: {} linha(s) com sync_timestamp > cursor → enfileiradas={}, dedup_checksum={}, "
      "sem_codigo_geral={}, sem_descricao={}",
      stats->read, stats->queued, stats->duplicates, stats->skips("sem_codigo_geral"), stats->skips("sem_descricao"));
  return stats->queued;
}


}  // namespace livanto
