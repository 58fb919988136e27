#include "capture/deletion_drain.h"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "capture/cdc_engine.h"
#include "capture/entity_types.h"
#include "capture/record_json.h"
#include "base/logger.h"
#include "base/quote.h"
#include "store/sql_args.h"
#include "store/store.h"

namespace livanto {

namespace {

struct DeletionLogEntry {
  std::int64_t LogID = 0;
  std::string ExternalID;
  bool tombstoned = false;  // false when its tombstone could not be built
};

std::vector<std::string_view> splitColon(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto p = s.find(':');
    parts.push_back(s.substr(0, p));
    if (p == std::string_view::npos) break;
    s.remove_prefix(p + 1);
  }
  return parts;
}

// The highest log id below which every tombstone is settled: delivered, or
// refused on each of its tries (its deletion has been handled, and a log that
// stays behind it would hold the source for good).
Result<std::int64_t> watermarkSafeUpTo(SyncQueue::ChecksumLookup& lookup, std::string_view integrationId,
                                       const std::vector<DeletionLogEntry>& entries, std::int64_t highest,
                                       const DeletionSource& source) {
  for (const auto& e : entries) {
    if (!e.tombstoned) continue;
    for (auto entity : source.EntityTypes) {
      auto n = lookup.settled(integrationId, entity, e.ExternalID, tombstoneChecksum(e.LogID, entity));
      if (!n) return fail(wrap(fmt::format("checar entrega do log_id={}", e.LogID), n.error()));
      if (*n == 0) return std::min(e.LogID - 1, highest);
    }
  }
  return highest;
}

Result<> writeWatermark(SQLite::Database& tx, std::string_view integrationId, std::string_view sourceTable,
                        std::int64_t watermark) {
  return sqliteTry([&] {
    SQLite::Statement q(tx,
                        "INSERT INTO quarn_deletion_watermark (integration_id, source_table, last_log_id, "
                        "last_drained_at) VALUES (?, ?, ?, CURRENT_TIMESTAMP) "
                        "ON CONFLICT(integration_id, source_table) DO UPDATE SET "
                        "last_log_id = excluded.last_log_id, last_drained_at = excluded.last_drained_at");
    bindAll(q, {integrationId, sourceTable, watermark});
    q.exec();
  });
}

}  // namespace

std::span<const DeletionSource> deletionSources() {
  // Per table, in drain order; the entity types its tombstones are queued as are
  // the entity table's, in its order.
  struct Source {
    std::string_view SourceTable;
    NamePair CompositeKeys;
  };
  static constexpr Source kSources[] = {
      {"produto", {}},
      {"pessoa", {}},
      {"empresa", {}},
      {"produto_grupo", {}},
      {"titulo", {}},
      {"tipo_movimentacao", {}},
      {"grupo_usuario", {}},
      {"tributo", {}},
      {"tabela_preco", {}},
      {"promocao", {}},
      {"plano_pagamento", {}},
      {"receber", {}},
      {"orcamento", {}},
      {"tabela_preco_item", {}},
      {"tabela_preco_empresa", {"price_table_external_id", "company_external_id"}},
      {"tabela_preco_plano_pagamento", {"price_table_external_id", "payment_plan_external_id"}},
      {"promocao_item", {"promotion_external_id", "product_external_id"}},
      {"plano_pagamento_titulo", {}},
      {"pessoa_plano_pagamento_bloqueio", {"client_external_id", "payment_plan_external_id"}},
      {"pessoa_titulo_bloqueio", {"client_external_id", "payment_title_external_id"}},
  };
  static const std::vector<DeletionSource> sources = [] {
    std::vector<DeletionSource> out;
    for (const auto& s : kSources) {
      DeletionSource source{s.SourceTable, {}, s.CompositeKeys};
      std::size_t n = 0;
      for (const auto& type : entityTypes())
        if (type.drainTable == s.SourceTable && n < source.EntityTypes.names.size())
          source.EntityTypes.names[n++] = type.name;
      out.push_back(source);
    }
    return out;
  }();
  return sources;
}

std::string tombstoneChecksum(std::int64_t logId, std::string_view entityType) {
  return fmt::format("quarn-del:{}:{}", logId, entityType);
}

Result<std::string> buildTombstoneFromLog(const DeletionSource& source, std::string_view externalId) {
  Record rec;
  rec.set("external_id", externalId).set("active", false);
  if (!source.CompositeKeys.empty()) {
    auto parts = splitColon(externalId);
    if (parts.size() != source.CompositeKeys.size())
      return fail(errorf("composite external_id {} tem {} partes, esperava {}", quoteText(externalId), parts.size(),
                         source.CompositeKeys.size()));
    for (std::size_t i = 0; i < parts.size(); ++i) rec.setOwned(std::string(source.CompositeKeys[i]), std::string(parts[i]));
  }
  return rec.json();
}

Result<std::int64_t> drainQuarnDeletionLog(CDCEngine& engine, std::string_view integrationId, erp::Querier& erp) {
  if (integrationId.empty()) return fail("drainQuarnDeletionLog: integrationID vazio");
  Logger& log = engine.logger();
  auto probe = erp.queryRow(
      "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() "
      "AND table_name = '_quarn_deletion_log'");
  std::int64_t present = 0;
  if (probe && *probe) {
    if (auto n = (*probe)->i64(0); n) present = n->value_or(0);
  }
  if (present == 0) {
    log.warn("[deletion-drain] _quarn_deletion_log não existe no Norvix — pulando tick (rode InstallTriggersOnClient)");
    return 0;
  }
  std::int64_t total = 0;
  for (const auto& source : deletionSources()) {
    auto n = drainOneSource(engine, integrationId, erp, source);
    if (!n) {
      log.error("[deletion-drain] {}: {}", source.SourceTable, n.error());
      continue;
    }
    total += *n;
  }
  if (total > 0) log.info("[deletion-drain] {} tombstones enfileirados no tick", total);
  return total;
}

namespace {

Result<std::int64_t> readWatermark(Store& store, std::string_view integrationId, const std::string& table) {
  Lease lease = store.lease();
  return sqliteTry([&] {
    SQLite::Statement q(lease.db(),
                        "SELECT last_log_id FROM quarn_deletion_watermark WHERE integration_id = ? AND "
                        "source_table = ?");
    bindAll(q, {integrationId, table});
    return q.executeStep() ? q.getColumn(0).getInt64() : std::int64_t{0};
  });
}

// One page of a source's log past its watermark, read whole.
struct LogPage {
  std::vector<DeletionLogEntry> entries;  // the rows with an id and an external id
  std::int64_t rowsRead = 0;
  std::int64_t highestRead = 0;  // the watermark when no row has an id
};

Result<LogPage> readLogPage(erp::Querier& erp, const std::string& table, std::int64_t watermark) {
  auto rows = erp.query(fmt::format("SELECT id, external_id FROM _quarn_deletion_log WHERE source_table = ? "
                                    "AND id > ? ORDER BY id ASC LIMIT {}",
                                    kDeletionDrainPage),
                        {table, watermark});
  if (!rows) return fail(wrap("query log", rows.error()));
  LogPage page;
  page.highestRead = watermark;
  while ((*rows)->next()) {
    ++page.rowsRead;
    const erp::Row& row = (*rows)->row();
    if (row.size() < 2) continue;
    auto id = row.i64(0);
    if (!id || !*id) continue;
    page.highestRead = std::max(page.highestRead, **id);
    auto ext = row.text(1);
    if (!ext || ext->empty()) continue;
    page.entries.push_back(DeletionLogEntry{**id, std::move(*ext)});
  }
  if (auto e = (*rows)->err(); !e) return fail(wrap("query log", e.error()));
  return page;
}

// A full page without one usable row would otherwise stop this source for good:
// every tick would read the same page again and never reach the rows behind it.
Result<std::int64_t> passUnusablePage(CDCEngine& engine, std::string_view integrationId, const std::string& table,
                                      const LogPage& page) {
  if (page.rowsRead < kDeletionDrainPage) return 0;
  engine.logger().warn("[deletion-drain] {}: {} linhas sem external_id puladas até log_id={}", table, page.rowsRead,
                       page.highestRead);
  auto tx = engine.store().begin();
  if (!tx) return fail(wrap("begin tx", tx.error()));
  if (auto w = writeWatermark(tx->db(), integrationId, table, page.highestRead); !w)
    return fail(wrap("update watermark", w.error()));
  if (auto c = tx->commit(); !c) return fail(wrap("commit tx", c.error()));
  return 0;
}

// Queues the tombstones of every entry in `tx`; the number queued. Marks the
// entries whose tombstone could be built.
Result<std::int64_t> queueTombstones(CDCEngine& engine, Transaction& tx, std::string_view integrationId,
                                     const DeletionSource& source, const std::string& table,
                                     SyncQueue::ChecksumLookup& lookup, std::vector<DeletionLogEntry>& entries) {
  Logger& log = engine.logger();
  SyncQueue& queue = engine.queue();
  // One writer per entity type of the source, opened at its first tombstone.
  std::map<std::string_view, SyncQueue::Writer> writers;
  std::int64_t queued = 0;
  for (auto& e : entries) {
    auto tomb = buildTombstoneFromLog(source, e.ExternalID);
    if (!tomb) {
      log.warn("[deletion-drain] {}: skip external_id={} ({})", table, quoteText(e.ExternalID), tomb.error());
      continue;
    }
    e.tombstoned = true;
    for (auto entity : source.EntityTypes) {
      const std::string checksum = tombstoneChecksum(e.LogID, entity);
      // Duplicate rule 6 (sync_queue.h), and rule 7 for a failed check: queuing
      // a tombstone again at every tick would pile up copies while the uploader
      // still retries the first.
      auto dup = lookup.exists(integrationId, entity, e.ExternalID, checksum);
      if (dup && *dup) continue;
      auto insert = writers.find(entity);
      if (insert == writers.end()) {
        // A deletion is no read of a row's version: tombstones carry no read time.
        auto w = queue.writer(tx, std::string(integrationId), std::string(entity), kChangeDelete, std::nullopt);
        if (!w) return fail(wrap("prepare insert", w.error()));
        insert = writers.emplace(entity, std::move(*w)).first;
      }
      std::string why;
      if (insert->second.put(e.ExternalID, *tomb, checksum, {}, /*dedupe=*/false, &why) != SyncQueue::Writer::Outcome::Queued)
        return fail(wrap("insert sync_queue", insert->second.storeFailure().value_or(Error(why))));
      log.info("[deletion-drain] entity_tombstone_enfileirado entity={} source={} external_id={} log_id={}", entity,
               table, e.ExternalID, e.LogID);
      ++queued;
    }
  }
  for (auto& [entity, w] : writers) {
    // Tombstones of an integration deleted meanwhile must not outlive it.
    if (auto live = w.checkIntegration(); !live) return fail(live.error());
    w.close();
  }
  return queued;
}

// Moves the watermark as far as every tombstone below it is settled, and warns
// once each time it is held at a new place.
Result<> settleWatermark(CDCEngine& engine, Transaction& tx, SyncQueue::ChecksumLookup& lookup,
                         std::string_view integrationId, const DeletionSource& source, const std::string& table,
                         const std::vector<DeletionLogEntry>& entries, std::int64_t highest) {
  auto safe = watermarkSafeUpTo(lookup, integrationId, entries, highest, source);
  if (!safe) return fail(wrap("calcular watermark seguro", safe.error()));
  if (auto w = writeWatermark(tx.db(), integrationId, table, *safe); !w) return fail(wrap("update watermark", w.error()));

  const std::string key = fmt::format("{}:{}", integrationId, table);
  if (*safe < highest) {
    auto before = engine.lastHeldWatermark(key);
    engine.setLastHeldWatermark(key, *safe);
    if (!before || *before != *safe)
      engine.logger().warn(
          "[deletion-drain] {}: watermark segurado em {} (log vai até {}) — há tombstone não entregue; reprocessa a "
          "cada tick até a entrega",
          table, *safe, highest);
  } else {
    engine.setLastHeldWatermark(key, std::nullopt);
  }
  return {};
}

}  // namespace

Result<std::int64_t> drainOneSource(CDCEngine& engine, std::string_view integrationId, erp::Querier& erp,
                                    const DeletionSource& source) {
  const std::string table(source.SourceTable);
  auto watermark = readWatermark(engine.store(), integrationId, table);
  if (!watermark) return fail(wrap("read watermark", watermark.error()));

  // The whole page is read before the local transaction takes the store.
  auto page = readLogPage(erp, table, *watermark);
  if (!page) return fail(page.error());
  if (page->entries.empty()) return passUnusablePage(engine, integrationId, table, *page);

  auto tx = engine.store().begin();
  if (!tx) return fail(wrap("begin tx", tx.error()));
  std::int64_t highest = *watermark;
  for (const auto& e : page->entries) highest = std::max(highest, e.LogID);
  // The checksum questions of every tombstone go through one pair of statements,
  // closed before the commit.
  auto lookup = engine.queue().checksumLookup(*tx);
  if (!lookup) return fail(wrap("prepare lookup", lookup.error()));
  auto queued = queueTombstones(engine, *tx, integrationId, source, table, *lookup, page->entries);
  if (!queued) return fail(queued.error());
  if (auto settled = settleWatermark(engine, *tx, *lookup, integrationId, source, table, page->entries, highest);
      !settled)
    return fail(settled.error());
  lookup->close();
  if (auto c = tx->commit(); !c) return fail(wrap("commit tx", c.error()));
  return *queued;
}

}  // namespace livanto
