#pragma once
// The entity types an operator may name (every outbound type but "orders", which
// only the initial-load run and the change passes read), each with the ERP table
// behind it. Fixed at build time; read-only, so safe from any thread.
#include <string>
#include <string_view>
#include <span>

namespace livanto {

// The 25 names, in the dashboard's order. A name matches only exactly.
std::span<const std::string_view> validEntityTypeNames();
bool validEntityTypes(std::string_view name);
// The ERP table of a valid name; "" for any other name, "orders" included.
std::string getTableNameForEntity(std::string_view entityType);

}  // namespace livanto
