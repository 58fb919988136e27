/*
 * Writes a batch as JSON text straight into one string, in a single pass over the rows. Text
 * fields are quoted by appendJsonString, while each row's Data is spliced in by appendCompact and
 * so must already be valid JSON. The row pointers must not be null, and an empty list gives an
 * empty data array.
 */
#include "upload/batch_body.h"

#include "capture/record_json.h"

namespace livanto {

namespace {

// The match is exact and case-sensitive; any other text, even "update", maps to "insert".
std::string_view mapChangeType(std::string_view changeType) {
  if (changeType == "UPDATE") return "update";
  if (changeType == "DELETE") return "delete";
  return "insert";
}

// Appends valid JSON without insignificant white space, keeping every other byte.
void appendCompact(std::string& out, std::string_view json) {
  // Runs of bytes that stay are appended whole: the data is nearly always
  // compact already, so the runs are long.
  bool inString = false, escaped = false;
  std::size_t run = 0;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (inString) {
      // An escaped quote must not end the string, or the spaces after it would be dropped as if
      // they lay outside.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // For {"a": 1} this appends {"a": and restarts the run at the 1.
      out.append(json.data() + run, i - run);
      run = i + 1;
    }
  }
  out.append(json.data() + run, json.size() - run);
}

}  // namespace

std::string batchBody(std::string_view syncId, std::string_view entityType, std::string_view operation,
                      const std::vector<const SyncQueueItem*>& rows) {
  std::string body;
  std::size_t estimate = 160;
  // This only sets capacity, so a low guess costs a reallocation. ExternalID counts twice because
  // it is written under two keys.
  for (const SyncQueueItem* r : rows) estimate += r->Data.size() + 2 * r->ExternalID.size() + r->Checksum.size() + 80;
  body.reserve(estimate);
  body += "{\"sync_id\":";
  appendJsonString(body, syncId);
  body += ",\"batch_number\":1,\"total_batches\":1,\"entity_type\":";
  appendJsonString(body, entityType);
  body += ",\"operation_type\":";
  appendJsonString(body, operation);
  body += ",\"data\":[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const SyncQueueItem& r = *rows[i];
    if (i > 0) body += ',';
    body += "{\"id\":";
    appendJsonString(body, r.ExternalID);
    body += ",\"externalId\":";
    appendJsonString(body, r.ExternalID);
    body += ",\"operation\":";
    appendJsonString(body, mapChangeType(r.ChangeType));
    body += ",\"data\":";
    appendCompact(body, r.Data);
    body += ",\"checksum\":";
    appendJsonString(body, r.Checksum);
    body += '}';
  }
  body += "]}";
  return body;
}

}  // namespace livanto
