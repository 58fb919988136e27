#pragma once
// The promotions in force and their product prices, judged by the ERP server's own
// date, time and weekday at the moment of the read:
//   queueInitialLoadPromotions      `promocao` -> `promotions` (12 keys): a
//                                   "Periodo" promotion whose dates cover today, or
//                                   a "DiasFixos" one with its weekday list (the
//                                   mobile side applies the hours and weekdays);
//   queueInitialLoadPromotionItems  `promocao_item` -> `promotion_items` (7 keys):
//                                   only items in force right now, and per product
//                                   only the winner (lowest priority, then lowest
//                                   item id, among rows with a positive price).
// Both are whole reads, "INSERT", deduped by checksum, summary after the commit,
// and hand the store's begin, prepare and commit failures on as they are. A
// promotion that stops qualifying is simply no longer sent; nothing is retracted.
#include <string>
#include <string_view>

#include "capture/reader_frame.h"

namespace livanto {

Result<> queueInitialLoadPromotions(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp);
Result<> queueInitialLoadPromotionItems(ReaderEnv& env, std::string_view integrationId, erp::Querier& erp);


std::string promotionsQuery();
std::string promotionItemsQuery();

// The validity columns that promotions and price tables share, read in this order:
// period type, start and end date, start and end hour, weekday list.
struct PeriodColumns {
  std::string type, startDate, endDate, startTime, endTime, weekdays;

  static PeriodColumns read(RowReader& r);
  // period_type, start_date, end_date, start_time, end_time, weekdays.
  void addTo(Record& rec) const;
};

}  // namespace livanto
