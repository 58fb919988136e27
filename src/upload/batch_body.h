#pragma once
// The request body of one batch of queued rows of one entity type, as the central
// service reads it: its keys in a fixed order, and each row's data embedded as
// the JSON it already is, white space outside strings dropped.
#include <string>
#include <string_view>
#include <vector>

#include "capture/sync_queue.h"

namespace livanto {

std::string batchBody(std::string_view syncId, std::string_view entityType, std::string_view operation,
                      const std::vector<const SyncQueueItem*>& rows);

}  // namespace livanto
