/*
 * Reads `pessoa`, with its price table and city, into customer records through a full load and a
 * keyset poll. Both queries grow from one column list and one source clause. A row is decoded into
 * a PersonRow, tested for a code and a name, then turned into record, checksum and picture by one
 * shared function, so the same data gives the same result on either path. The decoder reads by
 * position, so it and the column list must change together.
 */
#include "capture/readers/customers.h"

#include "capture/checksum.h"
#include "base/logger.h"

namespace livanto {

namespace {

constexpr std::string_view kEntity = "customers";
constexpr std::string_view kPictureTable = "pessoa";

// The default and role flags are cast to UNSIGNED because the decoder reads them as integers;
// `inativo` is selected uncast and read as text for getInactive.
constexpr std::string_view kColumns =
    "SELECT pessoa.id, pessoa.codigo_geral, pessoa.razao_social, pessoa.nome_fantasia, pessoa.email,"
    " pessoa.telefone, pessoa.celular, pessoa.cnpj_cpf, pessoa.logradouro, pessoa.numero, pessoa.bairro,"
    " pessoa.cidade_id, cid.codigo_geral AS city_external_id, cid.nome AS city_name, pessoa.uf, pessoa.cep,"
    " pessoa.inativo, pessoa.limite_credito, pessoa.limite_credito_utilizado, pessoa.limite_credito_saldo,"
    " CAST(pessoa.inadimplente AS UNSIGNED) AS inadimplente, pessoa.imagem_guid,"
    " tpc.codigo_geral AS price_table_external_id,"
    " CAST(pessoa.cliente AS UNSIGNED) AS is_customer,"
    " CAST(pessoa.funcionario AS UNSIGNED) AS is_employee,"
    " CAST(pessoa.fornecedor AS UNSIGNED) AS is_supplier";

// Left joins keep a person with no price table or city, or with a link that matches nothing. The
// joined columns then arrive as NULL and are sent as empty text.
constexpr std::string_view kSource =
    " FROM pessoa"
    " LEFT JOIN tabela_preco tpc ON tpc.id = pessoa.tabela_preco_id"
    " LEFT JOIN cidade cid ON cid.id = pessoa.cidade_id";

// Keeps NULL distinct from empty text and zero until the record is built. The stamp stays null for
// rows of the initial load.
struct PersonRow {
  std::string id;
  NullText codigoGeral, razaoSocial, nomeFantasia, email, telefone, celular, cnpjCpf, logradouro, numero, bairro;
  NullInt cidadeId;
  NullText cityExternalId, cityName, uf, cep, inativo;
  NullNumber limiteCredito, limiteUtilizado, limiteSaldo;
  NullInt inadimplente;
  NullText imagemGuid, priceTableExternalId;
  NullInt isCustomer, isEmployee, isSupplier;
  NullText syncTimestamp;
};

// Each read takes the next column, so the order below is the order of kColumns, with the stamp
// last and only for the poll's query. No error is checked here: the caller must test `r.ok()`
// before using the result.
PersonRow readPerson(RowReader& r, bool changePoll) {
  PersonRow p;
  p.id = r.id();
  p.codigoGeral = r.text();
  p.razaoSocial = r.text();
  p.nomeFantasia = r.text();
  p.email = r.text();
  p.telefone = r.text();
  p.celular = r.text();
  p.cnpjCpf = r.text();
  p.logradouro = r.text();
  p.numero = r.text();
  p.bairro = r.text();
  p.cidadeId = r.integer();
  p.cityExternalId = r.text();
  p.cityName = r.text();
  p.uf = r.text();
  p.cep = r.text();
  p.inativo = r.text();
  p.limiteCredito = r.number();
  p.limiteUtilizado = r.number();
  p.limiteSaldo = r.number();
  p.inadimplente = r.integer();
  p.imagemGuid = r.text();
  p.priceTableExternalId = r.text();
  p.isCustomer = r.integer();
  p.isEmployee = r.integer();
  p.isSupplier = r.integer();
  if (changePoll) p.syncTimestamp = r.timeText();
  return p;
}

// The record, checksum and picture of a person that passed the skip rules.
void fillPerson(RowResult& out, const PersonRow& p) {
  const std::string& code = orEmpty(p.codigoGeral);
  // `celular` is used only when `telefone` is NULL or empty. When both are filled, only `telefone`
  // is sent.
  const std::string& phone = orEmpty(p.telefone).empty() ? orEmpty(p.celular) : orEmpty(p.telefone);
  out.externalId = code;
  out.pictureGuid = orEmpty(p.imagemGuid);
  out.record.set("id", code)
      .set("external_id", code)
      .set("erp_id", p.id)
      .set("name", orEmpty(p.razaoSocial))
      .set("trade_name", orEmpty(p.nomeFantasia))
      .set("email", orEmpty(p.email))
      .set("phone", phone)
      .set("document", orEmpty(p.cnpjCpf))
      .set("street", orEmpty(p.logradouro))
      .set("number", orEmpty(p.numero))
      .set("neighborhood", orEmpty(p.bairro))
      .set("city_id", orZero(p.cidadeId))
      .set("city_external_id", orEmpty(p.cityExternalId))
      .set("city", orEmpty(p.cityName))
      .set("state", orEmpty(p.uf))
      .set("uf", orEmpty(p.uf))
      .set("zip_code", orEmpty(p.cep))
      .set("active", !getInactive(p.inativo))
      .set("credit_limit", orZero(p.limiteCredito))
      .set("used_credit", orZero(p.limiteUtilizado))
      .set("credit_balance", orZero(p.limiteSaldo))
      .set("in_default", flagSet(p.inadimplente))
      .set("image_guid", orEmpty(p.imagemGuid))
      .set("price_table_external_id", orEmpty(p.priceTableExternalId))
      .set("is_customer", flagSet(p.isCustomer))
      .set("is_employee", flagSet(p.isEmployee))
      .set("is_supplier", flagSet(p.isSupplier));
  // NULL flags and amounts count as zero, so a change from NULL to 0 leaves the checksum as it
  // was. Credit amounts enter with two decimals: 1500 and 1500.001 both give "1500.00".
  out.checksum = formatChecksum("%s:%s:%s:%d:%s:%s:%s:%d:%d:%d:%.2f:%.2f:%.2f",
                                {code, orEmpty(p.razaoSocial), orEmpty(p.email), orZero(p.inadimplente), p.id,
                                 orEmpty(p.imagemGuid), orEmpty(p.priceTableExternalId), orZero(p.isCustomer),
                                 orZero(p.isEmployee), orZero(p.isSupplier), orZero(p.limiteCredito),
                                 orZero(p.limiteUtilizado), orZero(p.limiteSaldo)});
}

}  // namespace

// At most one million rows are read in one load. This text is a complete statement, unlike the
// poll's.
std::string customersInitialLoadQuery() { return fmt::format("{}{} LIMIT 1000000", kColumns, kSource); }

// Puts the stamp last, where readPerson expects it. The text has no WHERE, ORDER BY or LIMIT; it
// is given to runKeysetPoll as the select part, with the table alias beside it.
std::string customersChangePollQuery() { return fmt::format("{}, pessoa.sync_timestamp{}", kColumns, kSource); }

Result<> queueInitialLoadCustomers(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp) {
  // The change type and `dedupe` are not set, so the StreamSpec defaults apply, whereas the
  // receivables and cities loads set both.
  StreamSpec spec;
  spec.entityType = kEntity;
  spec.sql = customersInitialLoadQuery();
  spec.queryError = "failed to query client database";
  spec.pictureTable = kPictureTable;
  spec.lines = RowLines::everyRow();
  auto rule = [&env](const erp::Row& row) {
    RowReader r(row);
    PersonRow p = readPerson(r, false);
    if (!r.ok()) return RowResult::unreadable(*r.error());
    const std::string& code = orEmpty(p.codigoGeral);
    // Both tests must come before fillPerson, which takes the code as external id without checking
    // it. An unnamed person is reported by code, so the code is tested first.
    if (code.empty()) {
      env.log.warn("[QueueInitialLoad] Skipping customer without codigo_geral: id={}", p.id);
      return RowResult::skip("sem_codigo_geral");
    }
    if (orEmpty(p.razaoSocial).empty()) {
      env.log.warn("[QueueInitialLoad] Skipping customer with empty name: external_id={}", code);
      return RowResult::skip("sem_nome");
    }
    RowResult out;
    fillPerson(out, p);
    return out;
  };
  auto stats = runStreamLoad(env, erp, integrationId, spec, rule);
  if (!stats) return fail(stats.error());
  // Logged after the commit, so the count never names rows that were rolled back.
  env.log.info("[InitialLoad] customers: {} registros enfileirados", stats->queued);
  return {};
}

Result<std::int64_t> pollChangesCustomers(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp,
                                          const Since& since) {
  KeysetSpec spec;
  spec.entityType = kEntity;
  spec.select = customersChangePollQuery();
  spec.alias = "pessoa";
  spec.pageError = "failed to poll customers (iter={})";
  spec.pictureTable = kPictureTable;
  spec.lines.marshalError = "Failed to marshal data: {}";
  auto rule = [&env](const erp::Row& row) {
    RowReader r(row);
    PersonRow p = readPerson(r, true);
    if (!r.ok()) return RowResult::unreadable(*r.error());
    // The stamp and id go in before the skip tests, so a skipped row still carries its place in
    // the scan. A plain skip result, as the initial load uses, would carry no position.
    RowResult out = RowResult::at(orEmpty(p.syncTimestamp), p.id);
    const std::string& code = orEmpty(p.codigoGeral);
    // A missing code is only counted, and appears in the summary below; a missing name is also
    // logged for each row, with its id and code.
    if (code.empty()) return std::move(out).skipped("sem_codigo_geral");
    if (orEmpty(p.razaoSocial).empty()) {
      env.log.warn("[PollChanges] customers: pulando pessoa sem razao_social — id={} external_id={}", p.id, code);
      return std::move(out).skipped("sem_nome");
    }
    // Sets the external id, picture, record and checksum only, leaving the position stored above
    // as it is.
    fillPerson(out, p);
    return out;
  };
  auto stats = runKeysetPoll(env, erp, integrationId, since, spec, rule);
  if (!stats) return fail(stats.error());
  env.log.info(
      "[PollChanges] customers: {} linha(s) com sync_timestamp > cursor → enfileiradas={}, dedup_checksum={}, "
      "sem_codigo_geral={}, sem_nome={}",
      stats->read, stats->queued, stats->duplicates, stats->skips("sem_codigo_geral"), stats->skips("sem_nome"));
  // The caller gets the queued count alone; rows read, duplicates and skips are reported just by
  // the log line above.
  return stats->queued;
}

}  // namespace livanto
