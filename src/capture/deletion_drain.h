#pragma once
// The deletion drain: the poll step `quarn_deletions` turns the rows of the ERP
// deletion log `_quarn_deletion_log` into DELETE rows (tombstones) of the local
// queue, one per entity type that the row's source table feeds.
//
// A watermark per integration and source table (`quarn_deletion_watermark`) says
// how far the log needs no more reading. It moves past a log row only once every
// tombstone of that row is settled: accepted by the central service ("completed"),
// or refused by it on each of its tries. Until then each tick reads the row again
// (a tombstone already in the queue, in any status, is not queued twice). The
// drain never changes the ERP.
//
// Runs in the poll task's thread; each source's local writes are one transaction
// on the store's one connection, opened only after that source's ERP page is read.
// The held-watermark memory is the engine's (under its own lock).
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "erp/erp.h"
#include "base/error.h"

namespace livanto {

class CDCEngine;

// At most two names, held in place so that a table of sources can be constexpr.
struct NamePair {
  std::array<std::string_view, 2> names;  // the unused places are empty
  constexpr std::size_t size() const { return names[0].empty() ? 0 : names[1].empty() ? 1 : 2; }
  constexpr bool empty() const { return size() == 0; }
  constexpr const std::string_view* begin() const { return names.data(); }
  constexpr const std::string_view* end() const { return names.data() + size(); }
  constexpr std::string_view operator[](std::size_t i) const { return names[i]; }
};

struct DeletionSource {
  std::string_view SourceTable;
  NamePair EntityTypes;    // the tombstones of one log row, in order
  NamePair CompositeKeys;  // the parts of a link row's "a:b" id; empty otherwise
};

// The 20 sources, in drain order.
std::span<const DeletionSource> deletionSources();

// The tombstone's JSON: "external_id", "active" false and, for a link table, each
// ':'-separated part under its composite key. Fails when the parts do not match
// the keys ("composite external_id \"..\" tem N partes, esperava M").
Result<std::string> buildTombstoneFromLog(const DeletionSource& source, std::string_view externalId);

// "quarn-del:<log id>:<entity type>".
std::string tombstoneChecksum(std::int64_t logId, std::string_view entityType);

// Drains every source (a failing source is logged and the others go on); the number
// of tombstones queued. Fails only for an empty integration id. Without the log
// table in the ERP: a warning and 0.
Result<std::int64_t> drainQuarnDeletionLog(CDCEngine& engine, std::string_view integrationId, erp::Querier& erp);

// One source: at most 2000 log rows past its watermark.
Result<std::int64_t> drainOneSource(CDCEngine& engine, std::string_view integrationId, erp::Querier& erp,
                                    const DeletionSource& source);

inline constexpr int kDeletionDrainPage = 2000;

}  // namespace livanto
