/*
 * Turns rows of `receber` joined to `pessoa` into outgoing records, through two entry points that
 * share one column list and one row decoder. Each entry point fills a spec with its SQL and
 * options and hands it, with a lambda over the decoder, to the load or poll runner, then logs the
 * counts it gets back. Columns are read by position, so the SELECT list and the sequence of reads
 * in the decoder must change together.
 */
#include "capture/readers/accounts_receivable.h"

#include <fmt/format.h>

#include "capture/checksum.h"
#include "capture/poll_changes.h"
#include "base/logger.h"

namespace livanto {

namespace {

constexpr std::string_view kEntity = "accounts_receivable";

constexpr std::string_view kColumns =
    "r.id, pessoa.codigo_geral AS pessoa_external_id, r.documento, r.valor_documento, r.valor_baixado,"
    " r.data_emissao, r.data_vencimento, r.situacao, r.historico";
constexpr std::string_view kFrom = " FROM receber r JOIN pessoa ON pessoa.id = r.pessoa_id";
constexpr std::string_view kHasCustomer = "pessoa.codigo_geral IS NOT NULL AND pessoa.codigo_geral != ''";

// Reads the columns both readers share (the poll's stamp follows them).
RowResult receivableResult(RowReader& r, bool withStamp) {
  NullInt id = r.integer();
  NullText customer = r.text();
  NullText document = r.text();
  NullNumber amount = r.number();
  NullNumber paid = r.number();
  NullText issued = r.timeRFC3339();
  NullText due = r.timeRFC3339();
  NullText status = r.text();
  NullText notes = r.text();
  // Only the poll's SELECT has this tenth column. The initial load selects nine, so it must not
  // read another and carries an empty stamp.
  NullText stamp = withStamp ? r.timeText() : NullText{};
  if (!r.ok()) return RowResult::unreadable(*r.error());
  // The position is set before the customer test, so a skipped row still carries its stamp and id.
  // An id of 42 gives the cursor id "42", which also becomes the external id.
  RowResult out = RowResult::at(orEmpty(stamp), std::to_string(orZero(id)));
  const std::string& c = orEmpty(customer);
  if (c.empty()) return std::move(out).skipped("sem_cliente");
  out.externalId = out.cursorId;
  out.record.set("erp_id", orZero(id))
      .set("client_external_id", c)
      .set("document_number", orEmpty(document))
      .set("amount", orZero(amount))
      .set("paid_amount", orZero(paid))
      .set("issued_at", orEmpty(issued))
      .set("due_date", orEmpty(due))
      .set("status", orEmpty(status))
      .set("notes", orEmpty(notes));
  // Id 42, status Aberto, amount 100.5 and nothing paid begin the text with
  // "42:Aberto:100.50:0.00:". NULL amounts count as zero, so NULL and 0 give the same checksum.
  out.checksum =
      formatChecksum("%d:%s:%.2f:%.2f:%s", {orZero(id), orEmpty(status), orZero(amount), orZero(paid), orEmpty(due)});
  return out;
}

}  // namespace

std::string accountsReceivableInitialLoadQuery() {
  return fmt::format("SELECT {}{} WHERE r.situacao IN ('Aberto', 'Parcial') AND {}", kColumns, kFrom, kHasCustomer);
}

Result<> queueInitialLoadAccountsReceivable(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp) {
  env.log.info("[accounts_receivable] Query: SELECT COUNT(*) FROM receber | Total: {} | Aberto/Parcial: {}",
               countOrZero(erp, "SELECT COUNT(*) FROM receber"),
               countOrZero(erp, "SELECT COUNT(*) FROM receber WHERE situacao IN ('Aberto', 'Parcial')"));
  StreamSpec spec;
  spec.entityType = kEntity;
  spec.changeType = "INSERT";
  spec.sql = accountsReceivableInitialLoadQuery();
  env.log.info("[accounts_receivable] Query: {}", spec.sql);
  spec.queryError = "failed to initial load accounts_receivable";
  spec.dedupe = true;
  spec.bareLocalErrors = true;
  auto stats = runStreamLoad(env, erp, integrationId, spec, [](const erp::Row& row) {
    RowReader r(row);
    return receivableResult(r, false);
  });
  if (!stats) return fail(stats.error());
  env.log.info("[InitialLoad] accounts_receivable: {} registros enfileirados", stats->queued);
  return {};
}

Result<std::int64_t> pollChangesAccountsReceivable(ReaderEnv& env, std::string_view integrationId,
                                                   erp::Querier& erp, const Since& since) {
  KeysetSpec spec;
  spec.entityType = kEntity;
  spec.changeType = "UPDATE";
  // The stamp goes after the shared columns because the decoder reads it last.
  spec.select = fmt::format("SELECT {}, r.sync_timestamp{}", kColumns, kFrom);
  spec.alias = "r";
  // The status is left out of the filter on purpose: a receivable that leaves 'Aberto' or
  // 'Parcial' must still be read here for its new status to be queued.
  spec.filter = std::string(kHasCustomer);
  spec.pageSize = 500;
  spec.pageError = "failed to poll accounts_receivable (iter={})";
  spec.dedupe = true;
  spec.bareLocalErrors = true;
  auto stats = runKeysetPoll(env, erp, integrationId, since, spec, [](const erp::Row& row) {
    RowReader r(row);
    return receivableResult(r, true);
  });
  if (!stats) return fail(stats.error());
  env.log.info(
      "[PollChanges] accounts_receivable: {} linha(s) com sync_timestamp > cursor → enfileiradas={}, "
      "dedup_checksum={}, sem_cliente={}",
      stats->read, stats->queued, stats->duplicates, stats->skips("sem_cliente"));
  return stats->queued;
}


}  // namespace livanto
