/*
 * Turns the central service's order JSON into Order values and builds the JSON bodies of the
 * status reports that go back. decodeOrder reads the scalar keys through a Fields reader, then
 * hands the nested parts to the decoders in the anonymous namespace, giving each the path of its
 * value for error messages. Failures travel as Result values: the first part that fails ends the
 * decoding and no partial Order comes out. FlexibleTime::parse strips quotes and matches the rest
 * with Scanner. In the other direction toJSON renders one entry, salesStatusBody gathers entries
 * into an array and resultsBody wraps it.
 */
#include "inbound/order_model.h"

#include "inbound/json_fields.h"
#include "base/json_text.h"

#include <cctype>
#include <cmath>
#include <limits>

#include <date/date.h>
#include <fmt/format.h>

namespace livanto::inbound {
namespace {

using nlohmann::json;

// ---- FlexibleTime ------------------------------------------------------------

// A cursor over the text; every reader consumes exactly what it matched.
struct Scanner {
  std::string_view s;
  std::size_t i = 0;

  bool done() const { return i == s.size(); }
  // Advances only on a match, so after a failed eat another character can be tried at the same
  // place.
  bool eat(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // Exactly n decimal digits.
  bool digits(int n, int& out) {
    // Checked before reading, so the loop cannot index past the end. With n at most 4 in this
    // file, v cannot overflow an int.
    if (i + static_cast<std::size_t>(n) > s.size()) return false;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      const char c = s[i + static_cast<std::size_t>(k)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    // The cursor and out change only once all n digits matched; a failed call leaves both as they
    // were.
    i += static_cast<std::size_t>(n);
    out = v;
    return true;
  }
};

// Reads date, time, optional fraction and optional zone from left to right and succeeds only if
// the whole text is consumed.
std::optional<FlexibleTime> parseFlexible(std::string_view text) {
  Scanner sc{text};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  // Widths are fixed: a month written "5" instead of "05" fails. The ranges of month and day are
  // left to ymd.ok() below.
  if (!sc.digits(4, y) || !sc.eat('-') || !sc.digits(2, mo) || !sc.eat('-') || !sc.digits(2, d)) return std::nullopt;
  bool withT = false;
  // One of the two separators must follow, so a date without a time fails here.
  if (sc.eat('T')) withT = true;
  else if (!sc.eat(' ')) return std::nullopt;
  if (!sc.digits(2, h) || !sc.eat(':') || !sc.digits(2, mi) || !sc.eat(':') || !sc.digits(2, se)) return std::nullopt;
  // Two digits can hold up to 99, so the ranges are checked here. Second 60 is refused, so a leap
  // second does not parse.
  if (h > 23 || mi > 59 || se > 59) return std::nullopt;

  std::int64_t nanos = 0;
  if (sc.eat('.') || sc.eat(',')) {
    int n = 0;
    // The cast is needed because isdigit is undefined for negative values, which a byte above 127
    // can be as a plain char.
    while (!sc.done() && std::isdigit(static_cast<unsigned char>(sc.s[sc.i]))) {
      // A tenth digit fails the text instead of being rounded away, which also keeps nanos below
      // one thousand million.
      if (++n > 9) return std::nullopt;
      nanos = nanos * 10 + (sc.s[sc.i] - '0');
      ++sc.i;
    }
    if (n == 0) return std::nullopt;
    // Scales by the digits that were not written: ".25" gives nanos 25 with n = 2, and seven
    // multiplications by ten make 250000000.
    for (int k = n; k < 9; ++k) nanos *= 10;
  }

  std::chrono::seconds offset{0};
  // A text that ends here names no zone; offset stays 0 and the time is read as UTC.
  if (!sc.done()) {
    // Only the T forms carry a zone: "Z" or a sign with hours and minutes.
    if (!withT) return std::nullopt;
    // "Z" only has to be consumed, since offset is 0 already; hence the empty branch.
    if (sc.eat('Z')) {
    } else {
      int sign = 0;
      if (sc.eat('+')) sign = 1;
      else if (sc.eat('-')) sign = -1;
      else return std::nullopt;
      int oh = 0, om = 0;
      if (!sc.digits(2, oh) || !sc.eat(':') || !sc.digits(2, om) || oh > 23 || om > 59) return std::nullopt;
      // The sign covers hours and minutes together: "-03:30" gives -(10800 + 1800) = -12600
      // seconds.
      offset = std::chrono::seconds(sign * (oh * 3600 + om * 60));
    }
    if (!sc.done()) return std::nullopt;
  }

  const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)},
                                 date::day{static_cast<unsigned>(d)}};
  // Catches what counting digits cannot: month 0 or 13, day 0, and days the month lacks, such as
  // 30 February.
  if (!ymd.ok()) return std::nullopt;
  const auto local = date::sys_days(ymd).time_since_epoch() + std::chrono::hours(h) + std::chrono::minutes(mi) +
                     std::chrono::seconds(se);
  // The text holds local time, so the offset is subtracted: 10:00 at -03:00 becomes 13:00 UTC. The
  // UTC date can differ from the written one.
  const auto utc = local - offset;
  // Any part of the fraction finer than SysTime's tick is cut off, not rounded. The offset is
  // stored beside the instant and does not shift it again.
  return FlexibleTime(SysTime(std::chrono::duration_cast<SysTime::duration>(utc) +
                              std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(nanos))),
                      offset);
}

// ---- decoding ----------------------------------------------------------------

Result<Client> decodeClient(const json& v, const std::string& path) {
  // The object decoders here share one pattern: check the value's kind, read the keys through
  // Fields without looking at single outcomes, then ask f.result() once. A new key must be read
  // before that call, or its error goes unnoticed.
  if (auto ok = checkObject(v, path); !ok) return fail(ok.error());
  Client c;
  Fields f(v, path);
  f.integer("id", c.ID);
  f.text("name", c.Name);
  f.text("trade_name", c.TradeName);
  f.text("document", c.Document);
  f.text("external_id", c.ExternalID);
  if (auto ok = f.result(); !ok) return fail(ok.error());
  return c;
}

Result<Seller> decodeSeller(const json& v, const std::string& path) {
  if (auto ok = checkObject(v, path); !ok) return fail(ok.error());
  Seller s;
  Fields f(v, path);
  f.integer("id", s.ID);
  f.text("name", s.Name);
  f.text("external_employee_id", s.ExternalEmployeeID);
  f.integer("person_id", s.PessoaID);
  if (auto ok = f.result(); !ok) return fail(ok.error());
  return s;
}

Result<MovementType> decodeMovementType(const json& v, const std::string& path) {
  if (auto ok = checkObject(v, path); !ok) return fail(ok.error());
  MovementType m;
  Fields f(v, path);
  f.integer("id", m.ID);
  f.integer("erp_id", m.ErpID);
  f.text("external_id", m.ExternalID);
  f.text("name", m.Name);
  if (auto ok = f.result(); !ok) return fail(ok.error());
  return m;
}

Result<DeliveryAddress> decodeDelivery(const json& v, const std::string& path) {
  if (auto ok = checkObject(v, path); !ok) return fail(ok.error());
  DeliveryAddress a;
  Fields f(v, path);
  f.text("street", a.Street);
  f.text("number", a.Number);
  f.text("complement", a.Complement);
  f.text("neighborhood", a.Neighborhood);
  f.text("zip_code", a.ZipCode);
  f.text("city_external_id", a.CityExternalID);
  f.text("city", a.City);
  f.text("state", a.State);
  f.text("phone", a.Phone);
  if (auto ok = f.result(); !ok) return fail(ok.error());
  return a;
}

Result<Item> decodeItem(const json& v, const std::string& path) {
  if (auto ok = checkObject(v, path); !ok) return fail(ok.error());
  Item it;
  Fields f(v, path);
  f.integer("product_id", it.ProductID);
  f.text("product_external_id", it.ProductExternalID);
  f.text("product_code", it.ProductCode);
  f.text("product_name", it.ProductName);
  f.text("barcode", it.Barcode);
  f.number("quantity", it.Quantity);
  f.number("unit_price", it.UnitPrice);
  f.number("unit_price_original", it.UnitPriceOriginal);
  f.number("cost_price", it.CostPrice);
  f.text("price_type", it.TipoPreco);
  f.text("price_table_item_external_id", it.PriceTableItemExternalID);
  f.number("discount_amount", it.DiscountAmount);
  f.number("surcharge_item_amount", it.SurchargeItem);
  f.number("total_amount", it.TotalAmount);
  f.number("gross_item_amount", it.GrossItemAmount);
  f.number("icms_st_amount", it.IcmsStAmount);
  f.number("commission_percent", it.CommissionPercent);
  f.number("product_commission_percent", it.ProductCommissionPercent);
  f.text("source_company_external_id", it.SourceCompanyExternalID);
  f.number("net_item_amount", it.NetItemAmount);
  // Optional targets, unlike product_id, so an item that names no warehouse or company can be told
  // from one that names 0.
  f.integer("warehouse_id", it.WarehouseID);
  f.integer("company_id", it.CompanyID);
  if (auto ok = f.result(); !ok) return fail(ok.error());
  return it;
}

Result<Title> decodeTitle(const json& v, const std::string& path) {
  if (auto ok = checkObject(v, path); !ok) return fail(ok.error());
  Title t;
  Fields f(v, path);
  f.integer("installment_number", t.InstallmentNumber);
  // Kept as the text received: no date check happens here, unlike the order's own times, which are
  // FlexibleTime values.
  f.text("due_date", t.DueDate);
  f.number("amount", t.Amount);
  f.integer("payment_title_id", t.PaymentTitleID);
  f.text("payment_title_external_id", t.PaymentTitleExternalID);
  f.text("payment_title_type", t.PaymentTitleType);
  f.text("payment_method", t.PaymentMethod);
  if (auto ok = f.result(); !ok) return fail(ok.error());
  return t;
}

// Decodes the elements in order with the given decoder and stops at the first failure, dropping
// what was decoded so far. A null pointer means the key has no value and gives an empty vector; a
// value of another kind is a type error.
template <class T, class F>
Result<std::vector<T>> decodeArray(const json* v, const std::string& path, F&& one) {
  std::vector<T> out;
  if (!v) return out;
  if (!v->is_array()) return fail(typeError(*v, path, "array"));
  out.reserve(v->size());
  for (std::size_t i = 0; i < v->size(); ++i) {
    // The index is zero-based and becomes part of the path, so an error in the third item names
    // "items[2]".
    auto r = one((*v)[i], fmt::format("{}[{}]", path, i));
    if (!r) return fail(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace

Result<FlexibleTime> FlexibleTime::parse(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  // The loops above strip every double quote at both ends, not just one pair, but leave blanks
  // alone, so a padded text fails. An empty rest or the bare word null is a success that gives the
  // unset time.
  if (text.empty() || text == "null") return FlexibleTime{};
  if (auto t = parseFlexible(text)) return *t;
  return fail(errorf("FlexibleTime: formato não reconhecido: {}", quoteText(text)));
}

Result<FlexibleTime> FlexibleTime::fromJSON(const nlohmann::json& v) {
  if (v.is_null()) return FlexibleTime{};
  if (v.is_string()) return parse(v.get_ref<const std::string&>());
  // The number 5 becomes the text "5", which parseFlexible rejects, so the error shows the value
  // that was sent.
  return parse(toJsonText(v));
}

// Reads the scalar keys first and the nested parts after them, one by one. AccountTimezone is not
// set here; Puller::cycle fills it in after a successful decode.
Result<Order> decodeOrder(const nlohmann::json& v) {
  const std::string path = "Order";
  if (auto ok = checkItem(v, path); !ok) return fail(ok.error());
  Order o;
  Fields f(v, path);
  f.integer("order_id", o.OrderID);
  f.text("order_number", o.OrderNumber);
  f.text("sync_id", o.SyncID);
  f.integer("account_id", o.AccountID);
  f.integer("company_id", o.CompanyID);
  f.text("company_external_id", o.CompanyExternalID);
  f.integer("warehouse_id", o.WarehouseID);
  f.number("total_amount", o.TotalAmount);
  f.number("discount_amount", o.DiscountAmount);
  f.number("gross_amount", o.GrossAmount);
  f.number("net_amount", o.NetAmount);
  f.number("products_amount", o.ProductsAmount);
  f.number("items_discount", o.ItemsDiscount);
  f.number("surcharge_amount", o.SurchargeAmount);
  f.number("paid_amount", o.PaidAmount);
  f.number("freight_amount", o.FreightAmount);
  f.number("other_expenses_amount", o.OtherExpensesAmount);
  f.text("payment_method", o.PaymentMethod);
  f.number("icms_st_total", o.IcmsStTotal);
  f.integer("payment_plan_id", o.PaymentPlanID);
  f.text("payment_plan_external_id", o.PaymentPlanExternalID);
  f.text("price_table_external_id", o.PriceTableExternalID);
  f.text("notes", o.Notes);
  f.text("status", o.Status);
  f.time("issued_at", o.IssuedAt);
  f.time("created_at", o.CreatedAt);
  f.time("invoiced_at", o.InvoicedAt);
  // Checked before the nested parts, so a bad scalar key is reported ahead of an error inside
  // delivery, client or items.
  if (auto ok = f.result(); !ok) return fail(ok.error());

  // sub returns a reference, so the null it gives for an absent key must outlive the call; a local
  // value would leave the reference dangling.
  static const json kNull;
  auto sub = [&](const char* key) -> const json& {
    const json* p = f.get(key);
    return p ? *p : kNull;
  };
  auto delivery = decodeDelivery(sub("delivery"), f.path("delivery"));
  if (!delivery) return fail(delivery.error());
  o.Delivery = std::move(*delivery);
  // Movement is optional: an absent key skips the decoder and leaves it empty, whereas going
  // through sub would make a present but blank MovementType.
  if (const json* mt = f.get("movement_type")) {
    auto m = decodeMovementType(*mt, f.path("movement_type"));
    if (!m) return fail(m.error());
    o.Movement = std::move(*m);
  }
  auto client = decodeClient(sub("client"), f.path("client"));
  if (!client) return fail(client.error());
  o.Client = std::move(*client);
  auto seller = decodeSeller(sub("seller"), f.path("seller"));
  if (!seller) return fail(seller.error());
  o.Seller = std::move(*seller);
  auto items = decodeArray<Item>(f.get("items"), f.path("items"), decodeItem);
  if (!items) return fail(items.error());
  o.Items = std::move(*items);
  auto titles = decodeArray<Title>(f.get("titles"), f.path("titles"), decodeTitle);
  if (!titles) return fail(titles.error());
  o.Titles = std::move(*titles);
  return o;
}

// ordered_json writes keys in the order they are first assigned, so the order of these statements
// is the order in the report; moving one changes the output.
nlohmann::ordered_json toJSON(const statusResult& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto text = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  if (r.OrderID != 0) j["order_id"] = r.OrderID;
  text("sync_id", r.SyncID);
  // Written even when empty, unlike the keys around it.
  j["status"] = r.Status;
  text("nf_number", r.NfNumero);
  text("nf_key", r.NfChave);
  text("error_code", r.ErrorCode);
  text("error_message", r.ErrorMessage);
  text("nf_series", r.NfSerie);
  text("nf_model", r.NfModelo);
  text("nf_protocol", r.NfProtocolo);
  text("nf_protocol_dt", r.NfProtocoloDH);
  text("nf_issued_at", r.NfEmitidaAt);
  text("nf_status", r.NfSituacao);
  if (r.NfCstat != 0) j["nf_cstat"] = r.NfCstat;
  text("nf_cancel_reason", r.NfCancelamentoMotivo);
  if (r.NfValorNota != 0) {
    // Whole amounts are written without a fraction ("20", not "20.0"), as the
    // central service has always received them.
    const double v = r.NfValorNota;
    // Below 2^53 in magnitude a double holds whole numbers exactly and they fit an int64, so the
    // cast loses nothing: 1250.0 is written as 1250. 1250.5 fails the trunc test and stays a
    // double, as do amounts from 2^53 up.
    if (std::abs(v) < 9007199254740992.0 && v == std::trunc(v)) j["nf_total_amount"] = static_cast<std::int64_t>(v);
    else j["nf_total_amount"] = v;
  }
  return j;
}

std::string salesStatusBody(const std::vector<statusResult>& results) {
  // Made an array explicitly, so an empty result list is written as [] and not as null.
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& r : results) arr.push_back(toJSON(r));
  return resultsBody(std::move(arr));
}

// Takes entries by value so that a caller can move a large array in. The value goes under
// "results" unchanged, so the caller must pass an array even when there is nothing to report.
std::string resultsBody(nlohmann::ordered_json entries) {
  nlohmann::ordered_json body;
  body["results"] = std::move(entries);
  return toJsonText(body);
}

// New keys land after those already in entry, so call this once the entry's own keys are set. An
// empty errorCode or errorMessage writes nothing and would leave an earlier value standing.
void putOutcome(nlohmann::ordered_json& entry, const std::string& status, const std::string& errorCode,
                const std::string& errorMessage) {
  entry["status"] = status;
  if (!errorCode.empty()) entry["error_code"] = errorCode;
  if (!errorMessage.empty()) entry["error_message"] = errorMessage;
}

}  // namespace livanto::inbound
