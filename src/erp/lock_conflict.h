#pragma once
// Error kind of a statement the server gave up on because of a lock conflict: a
// deadlock (MySQL error 1213, which undoes the whole transaction) or a lock wait
// that ran out (1205). Nothing is wrong with the work itself; a writer that owns
// its whole transaction may run it again from the start.
#include <string_view>

namespace livanto::erp {

inline constexpr std::string_view kErrLockConflict = "erp_lock_conflict";

}  // namespace livanto::erp
