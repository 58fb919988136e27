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

// The highest log id below which every tombstone is completed.
Result<std::int64_t> watermarkSafeUpTo(SyncQueue& queue, Transaction& tx, std::string_view integrationId,
                                       const std::vector<DeletionLogEntry>& entries, std::int64_t highest,
                                       const DeletionSource& source) {
  for (const auto& e : entries) {
    if (!e.tombstoned) continue;
    for (auto entity : source.EntityTypes) {
      auto n = queue.countCompletedWithChecksum(tx, integrationId, entity, e.ExternalID,
                                                tombstoneChecksum(e.LogID, entity));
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
    q.bind(1, std::string(integrationId));
    q.bind(2, std::string(sourceTable));
    q.bind(3, static_cast<std::int64_t>(watermark));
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
    for (std::size_t i = 0; i < parts.size(); ++i) rec.set(std::string(source.CompositeKeys[i]), parts[i]);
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

Result<std::int64_t> drainOneSource(CDCEngine& engine, std::string_view integrationId, erp::Querier& erp,
                                    const DeletionSource& source) {
  Logger& log = engine.logger();
  const std::string table(source.SourceTable);
  auto watermark = [&] {
    Lease lease = engine.store().lease();
    return sqliteTry([&] {
      SQLite::Statement q(lease.db(),
                          "SELECT last_log_id FROM quarn_deletion_watermark WHERE integration_id = ? AND "
                          "source_table = ?");
      q.bind(1, std::string(integrationId));
      q.bind(2, table);
      return q.executeStep() ? q.getColumn(0).getInt64() : std::int64_t{0};
    });
  }();
  if (!watermark) return fail(wrap("read watermark", watermark.error()));

  // The whole page is read before the local transaction takes the store.
  auto rows = erp.query(fmt::format("SELECT id, external_id FROM _quarn_deletion_log WHERE source_table = ? "
                                    "AND id > ? ORDER BY id ASC LIMIT {}",
                                    kDeletionDrainPage),
                        {table, *watermark});
  if (!rows) return fail(wrap("query log", rows.error()));
  std::vector<DeletionLogEntry> entries;
  std::int64_t rowsRead = 0, highestRead = *watermark;
  while ((*rows)->next()) {
    ++rowsRead;
    const erp::Row& row = (*rows)->row();
    if (row.size() < 2) continue;
    auto id = row.i64(0);
    if (!id || !*id) continue;
    highestRead = std::max(highestRead, **id);
    auto ext = row.text(1);
    if (!ext || ext->empty()) continue;
    entries.push_back(DeletionLogEntry{**id, std::move(*ext)});
  }
  if (auto e = (*rows)->err(); !e) return fail(wrap("query log", e.error()));
  rows->reset();

  if (entries.empty()) {
    // A full page without one usable row would otherwise stop this source for good:
    // every tick would read the same page again and never reach the rows behind it.
    if (rowsRead < kDeletionDrainPage) return 0;
    log.warn("[deletion-drain] {}: {} linhas sem external_id puladas até log_id={}", table, rowsRead, highestRead);
    auto tx = engine.store().begin();
    if (!tx) return fail(wrap("begin tx", tx.error()));
    if (auto w = writeWatermark(tx->db(), integrationId, table, highestRead); !w)
      return fail(wrap("update watermark", w.error()));
    if (auto c = tx->commit(); !c) return fail(wrap("commit tx", c.error()));
    return 0;
  }

  SyncQueue& queue = engine.queue();
  auto tx = engine.store().begin();
  if (!tx) return fail(wrap("begin tx", tx.error()));
  // One writer per entity type of the source, opened at its first tombstone.
  std::map<std::string_view, SyncQueue::Writer> writers;

  std::int64_t highest = *watermark, queued = 0;
  for (auto& e : entries) {
    highest = std::max(highest, e.LogID);
    auto tomb = buildTombstoneFromLog(source, e.ExternalID);
    if (!tomb) {
      log.warn("[deletion-drain] {}: skip external_id={} ({})", table, quoteText(e.ExternalID), tomb.error());
      continue;
    }
    e.tombstoned = true;
    for (auto entity : source.EntityTypes) {
      const std::string checksum = tombstoneChecksum(e.LogID, entity);
      // A tombstone of this very deletion in any status, "error" included: queuing
      // it again at every tick would pile up copies while the uploader still
      // retries the first. A failed check queues it: a doubtful deletion is sent.
      auto dup = queue.hasChecksum(*tx, integrationId, entity, e.ExternalID, checksum);
      if (dup && *dup) continue;
      auto insert = writers.find(entity);
      if (insert == writers.end()) {
        // A deletion is no read of a row's version: tombstones carry no read time.
        auto w = queue.writer(*tx, std::string(integrationId), std::string(entity), kChangeDelete, std::nullopt);
        if (!w) return fail(wrap("prepare insert", w.error()));
        insert = writers.emplace(entity, std::move(*w)).first;
      }
      std::string why;
      if (insert->second.put(e.ExternalID, *tomb, checksum, {}, /*dedupe=*/false, &why) != SyncQueue::Writer::Outcome::Queued)
        return fail(wrap("insert sync_queue", Error(why)));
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

  auto safe = watermarkSafeUpTo(queue, *tx, integrationId, entries, highest, source);
  if (!safe) return fail(wrap("calcular watermark seguro", safe.error()));
  if (auto w = writeWatermark(tx->db(), integrationId, table, *safe); !w) return fail(wrap("update watermark", w.error()));

  const std::string key = fmt::format("{}:{}", integrationId, table);
  if (*safe < highest) {
    auto before = engine.lastHeldWatermark(key);
    engine.setLastHeldWatermark(key, *safe);
    if (!before || *before != *safe)
      log.warn(
          "[deletion-drain] {}: watermark segurado em {} (log vai até {}) — há tombstone não entregue; reprocessa a "
          "cada tick até a entrega",
          table, *safe, highest);
  } else {
    engine.setLastHeldWatermark(key, std::nullopt);
  }
  if (auto c = tx->commit(); !c) return fail(wrap("commit tx", c.error()));
  return queued;
}

}  // namespace livanto
