#include "capture/readers/companies.h"

#include "capture/checksum.h"
#include "base/logger.h"

namespace livanto {

namespace {

constexpr std::string_view kEntity = "companies";

struct CompanyRow {
  std::string id;
  NullText codigoGeral, razaoSocial, nomeFantasia, cnpjCpf, ieRg, telefone, logradouro, numero, bairro, cep, uf;
  NullText inativo, imagemGuid, defaultPriceTable;
};

CompanyRow readCompany(RowReader& r) {
  CompanyRow c;
  c.id = r.id();
  c.codigoGeral = r.text();
  c.razaoSocial = r.text();
  c.nomeFantasia = r.text();
  c.cnpjCpf = r.text();
  c.ieRg = r.text();
  c.telefone = r.text();
  c.logradouro = r.text();
  c.numero = r.text();
  c.bairro = r.text();
  c.cep = r.text();
  c.uf = r.text();
  c.inativo = r.text();
  c.imagemGuid = r.text();
  c.defaultPriceTable = r.text();
  return c;
}

// The inactive flag as the query selects it, cast and read as text: set when it
// is not NULL and not 0.
bool castFlagSet(const NullText& v) { return v && *v != "0"; }

}  // namespace

// The server casts the flag, so every column type the ERP may use for it reads
// the one way MariaDB's CAST does: a BIT or a number as its value; a text by its
// leading digits after leading blanks ("1", " 1", "1x" give 1; "S", "true", "N"
// and "" give 0). The cast is read as its digits rather than as a 64-bit integer:
// a negative number cast to UNSIGNED is above 2^63, and is still set.
std::string companiesQuery() {
  return "SELECT empresa.id,"
         " COALESCE(NULLIF(empresa.codigo_geral, ''), CAST(empresa.id AS CHAR)) AS codigo_geral,"
         " empresa.razao_social, empresa.nome_fantasia, empresa.cnpj_cpf, empresa.ie_rg, empresa.telefone,"
         " empresa.logradouro, empresa.numero, empresa.bairro, empresa.cep, empresa.uf,"
         " CAST(empresa.inativo AS UNSIGNED) AS inativo,"
         " empresa.imagem_guid, tpe.codigo_geral AS default_price_table_external_id"
         " FROM empresa LEFT JOIN tabela_preco tpe ON tpe.id = empresa.tabela_preco_padrao_id";
}

Result<> queueInitialLoadCompanies(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp) {
  env.log.info("[companies] Total in empresa table: {}", countOrZero(erp, "SELECT COUNT(*) FROM empresa"));
  StreamSpec spec;
  spec.entityType = kEntity;
  spec.changeType = "INSERT";
  spec.sql = companiesQuery();
  spec.queryError = "failed to query empresa";
  spec.dedupe = true;
  spec.pictureTable = "empresa";
  spec.lines = {.scanError = "[companies] scan: {}", .marshalError = "", .insertError = "[companies] insert: {}"};
  auto rule = [](const erp::Row& row) {
    RowReader r(row);
    CompanyRow c = readCompany(r);
    if (!r.ok()) return RowResult::unreadable(*r.error());
    const std::string& code = orEmpty(c.codigoGeral);
    if (code.empty()) return RowResult::skip("skip_empty_id");
    if (orEmpty(c.razaoSocial).empty()) return RowResult::skip("skip_empty_name");
    const bool active = !castFlagSet(c.inativo);
    RowResult out;
    out.externalId = code;
    out.pictureGuid = orEmpty(c.imagemGuid);
    out.record.set("id", code)
        .set("external_id", code)
        .set("erp_id", c.id)
        .set("company_name", orEmpty(c.razaoSocial))
        .set("trade_name", orEmpty(c.nomeFantasia))
        .set("document", orEmpty(c.cnpjCpf))
        .set("state_registration", orEmpty(c.ieRg))
        .set("phone", orEmpty(c.telefone))
        .set("street", orEmpty(c.logradouro))
        .set("number", orEmpty(c.numero))
        .set("neighborhood", orEmpty(c.bairro))
        .set("zip_code", orEmpty(c.cep))
        .set("state", orEmpty(c.uf))
        .set("uf", orEmpty(c.uf))
        .set("active", active)
        .set("image_guid", orEmpty(c.imagemGuid))
        .set("default_price_table_external_id", orEmpty(c.defaultPriceTable));
    out.checksum = formatChecksum("%s:%s:%s:%s:%v:%s:%s:%s:%s",
                                  {code, orEmpty(c.razaoSocial), orEmpty(c.cnpjCpf), orEmpty(c.nomeFantasia), active,
                                   orEmpty(c.imagemGuid), orEmpty(c.uf), orEmpty(c.defaultPriceTable),
                                   orEmpty(c.ieRg)});
    return out;
  };
  auto stats = runStreamLoad(env, erp, integrationId, spec, rule);
  if (!stats) return fail(stats.error());
  env.log.info(
      "[InitialLoad] companies: {} registros enfileirados (scanned: {}, skip_empty_id: {}, skip_empty_name: {}, "
      "already_queued: {})",
      stats->queued, stats->read, stats->skips("skip_empty_id"), stats->skips("skip_empty_name"), stats->duplicates);
  return {};
}

}  // namespace livanto
