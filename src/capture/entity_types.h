#pragma once
// The entity types: one table of the 26 kinds of record the agent reads from the
// ERP and sends to the central service, and every list of them derived from it
// (the poll tick's steps, the initial-load run's steps, the upload order, the
// names an operator may give, the change-trigger and deletion-log sources).
// Plain data: which reader reads each type is bound above the readers
// (readers/registry.h), so this table depends on nothing of capture.
// Fixed at build time and read-only, so safe from any thread.
#include <array>
#include <span>
#include <string>
#include <string_view>

namespace livanto {

// How a tick's step reads its entity type: changes past the cursor, its whole
// table through its own reader, its whole table through its initial load (run by
// ChangePoller::pollFullEntity), or the ERP's deletion log (the last step, no
// entity type of its own).
enum class PollMode { CursorDelta, WholeTable, FullReRead, DeletionDrain };

struct EntityType {
  std::string_view name;      // the entity type of its queue rows and uploads
  std::string_view erpTable;  // the table it is read from (the initial load's log line)
  PollMode pollMode;
  // Places in the lists that order the entity types, from 1. `operatorRank` is
  // 0 for a type an operator may not name (it is then neither re-read by a
  // route nor the nightly resync, nor listed in the statistics).
  int operatorRank;
  int loadStep;    // step of an initial-load run
  int uploadRank;  // place of its rows in a tick's upload
  // ERP tables whose change triggers queue rows of this type (unused places empty).
  std::array<std::string_view, 3> triggerTables;
  // The ERP table whose deletion-log rows become tombstones of this type; "" none.
  std::string_view drainTable;
};

// The 26 types, in the order of the poll tick's steps.
std::span<const EntityType> entityTypes();
// The type of that exact name; nullptr for any other.
const EntityType* findEntityType(std::string_view name);

enum class EntityOrder {
  Tick,         // the poll tick's steps, the deletion drain aside (26)
  Operator,     // the names an operator may give, in the dashboard's order (25)
  InitialLoad,  // the steps of an initial-load run (26)
  Upload,       // the order in which a tick sends one integration's rows (26)
};
std::span<const EntityType* const> entityTypesIn(EntityOrder order);
std::span<const std::string_view> entityTypeNames(EntityOrder order);

// The 26 names, in tick order.
std::span<const std::string_view> allEntityTypes();
// The 25 names an operator may give (every type but "orders", which only the
// initial-load run and the change passes read), in the dashboard's order. A name
// matches only exactly.
std::span<const std::string_view> validEntityTypeNames();
bool validEntityTypes(std::string_view name);
// The ERP table of a name an operator may give; "" for any other name.
std::string getTableNameForEntity(std::string_view entityType);

// The type whose change triggers on `table` queue rows; "" when none does.
std::string_view entityTypeOfTriggerTable(std::string_view table);

}  // namespace livanto
