/*
 * Pins down how order JSON becomes an Order and how results go back out as JSON. FlexibleTime and
 * quoteText are checked alone first, then decodeOrder, whose date fields are FlexibleTime values
 * and whose errors pass on that type's text, then toJSON and salesStatusBody for the reply. The
 * last part covers resolveTimezone, which takes an optional lookup so that a test can make zone
 * lookups fail. The tests share no mutable state.
 */
#include "inbound/order_model.h"

#include <gtest/gtest.h>

#include "inbound/account_zone.h"

namespace livanto::inbound {
namespace {

using nlohmann::json;

// Asks for nine fractional digits, but trailing zeros are dropped: .25 prints as .25 and a whole
// second prints no fraction. Expected texts must use that short form.
std::string utc(const FlexibleTime& t) { return formatRFC3339UTC(t.time(), 9); }

struct TimeCase {
  std::string raw;   // the JSON text of the value
  std::string want;  // RFC 3339 UTC, "" for the zero time, "ERR" for a failure
};

// A time with an offset is moved to UTC: 10:30 at -04:00 becomes 14:30Z. A text without one is
// taken as UTC already. After a T the zone is optional; after a space it is refused.
TEST(FlexibleTime, ReadsTheSevenFormsAndRejectsOthers) {
  // The rejected rows mark the borders: hour 24, month 13 and 29 February 2023 are refused rather
  // than rolled over, while 29 February of the leap year 2024 passes. Nine fractional digits are
  // read, ten are not. Empty text, null and the text "null" succeed with the zero time, so absence
  // is no error.
  const std::vector<TimeCase> cases = {
      {R"("2024-05-01T10:30:00Z")", "2024-05-01T10:30:00Z"},
      {R"("2024-05-01T10:30:00-04:00")", "2024-05-01T14:30:00Z"},
      {R"("2024-05-01T10:30:00+05:30")", "2024-05-01T05:00:00Z"},
      {R"("2024-05-01T10:30:00.123456789Z")", "2024-05-01T10:30:00.123456789Z"},
      {R"("2024-05-01T10:30:00,5-03:00")", "2024-05-01T13:30:00.5Z"},
      {R"("2024-05-01 10:30:00")", "2024-05-01T10:30:00Z"},
      {R"("2024-05-01 10:30:00.25")", "2024-05-01T10:30:00.25Z"},
      {R"("2024-05-01 10:30:00.123456")", "2024-05-01T10:30:00.123456Z"},
      {R"("2024-05-01T10:30:00")", "2024-05-01T10:30:00Z"},
      {R"("2024-05-01T10:30:00.123")", "2024-05-01T10:30:00.123Z"},
      {R"("2024-02-29T00:00:00Z")", "2024-02-29T00:00:00Z"},
      {R"("")", ""},
      {"null", ""},
      {R"("null")", ""},
      {R"("01/05/2024")", "ERR"},
      {R"("2024-05-01")", "ERR"},
      {R"("2023-02-29T00:00:00Z")", "ERR"},
      {R"("2024-13-01T00:00:00Z")", "ERR"},
      {R"("2024-05-01T24:00:00Z")", "ERR"},
      {R"("2024-05-01 10:30:00Z")", "ERR"},
      {R"("2024-05-01T10:30:00.1234567890Z")", "ERR"},
      {R"("2024-05-01T10:30:00.Z")", "ERR"},
      {R"("2024-05-01T10:30")", "ERR"},
      {R"("2024-05-01T10:30:00-0400")", "ERR"},
      {R"("2024-05-01t10:30:00z")", "ERR"},
      {"1714559400", "ERR"},
      {"true", "ERR"},
  };
  for (const auto& c : cases) {
    auto r = FlexibleTime::fromJSON(json::parse(c.raw));
    if (c.want == "ERR") {
      EXPECT_FALSE(r.has_value()) << c.raw;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.raw << ": " << r.error().message;
    // An empty want is a marker, not a text that utc should print, so the zero time is tested
    // through isZero.
    if (c.want.empty()) EXPECT_TRUE(r->isZero()) << c.raw;
    else EXPECT_EQ(utc(*r), c.want) << c.raw;
  }
}

TEST(FlexibleTime, FailureNamesTheStrippedTextQuoted) {
  auto r = FlexibleTime::fromJSON(json("01/05/2024"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "FlexibleTime: formato não reconhecido: \"01/05/2024\"");
  auto n = FlexibleTime::fromJSON(json(12));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message, "FlexibleTime: formato não reconhecido: \"12\"");
}

// Common control characters get short escapes, others \x and two hex digits. Valid UTF-8 such as
// "não" stays readable, but a lone 0xff byte is not valid UTF-8 and is escaped.
TEST(Quoted, EscapesLikeGo) {
  EXPECT_EQ(quoteText(""), "\"\"");
  EXPECT_EQ(quoteText("a\"b\\c\n\t"), R"("a\"b\\c\n\t")");
  EXPECT_EQ(quoteText(std::string("\x01\x7f", 2)), R"("\x01\x7f")");
  EXPECT_EQ(quoteText("não"), "\"não\"");
  EXPECT_EQ(quoteText("\xff"), R"("\xff")");
}

// Covers filled and empty fields in one document: company_id and created_at are null, invoiced_at
// is an empty text. unknown_key holds an object that decoding has to pass over without an error.
const char* kFullOrder = R"({
  "order_id": 77, "order_number": "A-17", "sync_id": "s-1", "account_id": 9, "company_id": null,
  "delivery": {"street": "Rua A", "number": "10", "city_external_id": "C1", "city": "Manaus", "state": "AM",
               "zip_code": "69000", "phone": "92"},
  "company_external_id": "E1", "warehouse_id": 3,
  "movement_type": {"id": 1, "erp_id": 12, "external_id": "MT", "name": "Venda"},
  "client": {"id": 5, "name": "Ana", "trade_name": "Ana ME", "document": "123", "external_id": "P1"},
  "seller": {"id": 8, "name": "Bob", "external_employee_id": "X", "person_id": 44},
  "total_amount": 100.5, "discount_amount": 1.5, "gross_amount": 102, "net_amount": 100.5,
  "products_amount": 102, "items_discount": 0.5, "surcharge_amount": 0, "paid_amount": 0,
  "freight_amount": 7.25, "other_expenses_amount": 0, "payment_method": "Pix", "icms_st_total": 2,
  "payment_plan_id": 4, "payment_plan_external_id": "PP", "price_table_external_id": "TP",
  "notes": "obs", "status": "new", "issued_at": "2024-05-01 10:30:00", "created_at": null,
  "invoiced_at": "", "unknown_key": {"ignored": true},
  "items": [{"product_id": 1, "product_external_id": "PR1", "product_name": " Caneta ", "quantity": 2,
             "unit_price": 3.5, "unit_price_original": 4, "cost_price": 1, "price_type": "V",
             "discount_amount": 0.5, "surcharge_item_amount": 0.1, "total_amount": 7,
             "gross_item_amount": 8, "icms_st_amount": 0.2, "commission_percent": 5,
             "product_commission_percent": 1, "source_company_external_id": "E2", "net_item_amount": 7,
             "warehouse_id": null, "company_id": 2}],
  "titles": [{"installment_number": 1, "due_date": "2024-06-10", "amount": 100.5, "payment_title_id": null,
              "payment_title_external_id": "T1", "payment_title_type": "boleto", "payment_method": "b"}]
})";

TEST(DecodeOrder, ReadsEveryKeyOfTheFormat) {
  auto r = decodeOrder(json::parse(kFullOrder));
  ASSERT_TRUE(r) << r.error().message;
  const Order& o = *r;
  EXPECT_EQ(o.OrderID, 77);
  EXPECT_EQ(o.OrderNumber, "A-17");
  EXPECT_EQ(o.SyncID, "s-1");
  EXPECT_EQ(o.AccountID, 9);
  EXPECT_FALSE(o.CompanyID.has_value());
  EXPECT_EQ(o.Delivery.Street, "Rua A");
  EXPECT_EQ(o.Delivery.ZipCode, "69000");
  EXPECT_EQ(o.Delivery.State, "AM");
  EXPECT_EQ(o.CompanyExternalID, "E1");
  EXPECT_EQ(o.WarehouseID, 3);
  ASSERT_TRUE(o.Movement.has_value());
  EXPECT_EQ(o.Movement->ErpID, 12);
  EXPECT_EQ(o.Movement->Name, "Venda");
  EXPECT_EQ(o.Client.ExternalID, "P1");
  EXPECT_EQ(o.Client.TradeName, "Ana ME");
  EXPECT_EQ(o.Seller.PessoaID, 44);
  EXPECT_EQ(o.Seller.ID, 8);
  EXPECT_DOUBLE_EQ(o.TotalAmount, 100.5);
  EXPECT_DOUBLE_EQ(o.GrossAmount, 102);
  EXPECT_DOUBLE_EQ(o.FreightAmount, 7.25);
  EXPECT_EQ(o.PaymentMethod, "Pix");
  EXPECT_EQ(o.PaymentPlanID, 4);
  EXPECT_EQ(o.PriceTableExternalID, "TP");
  EXPECT_EQ(utc(o.IssuedAt), "2024-05-01T10:30:00Z");
  // created_at is null and invoiced_at is an empty text; both end as the zero time, so later code
  // has one case to test.
  EXPECT_TRUE(o.CreatedAt.isZero());
  EXPECT_TRUE(o.InvoicedAt.isZero());
  ASSERT_EQ(o.Items.size(), 1u);
  EXPECT_EQ(o.Items[0].ProductName, " Caneta ");
  EXPECT_DOUBLE_EQ(o.Items[0].Quantity, 2);
  EXPECT_DOUBLE_EQ(o.Items[0].SurchargeItem, 0.1);
  EXPECT_EQ(o.Items[0].SourceCompanyExternalID, "E2");
  EXPECT_FALSE(o.Items[0].WarehouseID.has_value());
  EXPECT_EQ(o.Items[0].CompanyID, 2);
  ASSERT_EQ(o.Titles.size(), 1u);
  EXPECT_EQ(o.Titles[0].PaymentTitleExternalID, "T1");
  EXPECT_DOUBLE_EQ(o.Titles[0].Amount, 100.5);
  // The order JSON has no time zone key. In the pull replies of the SalesPuller tests the zone
  // comes with the batch, beside the orders.
  EXPECT_TRUE(o.AccountTimezone.empty());
}

TEST(DecodeOrder, AbsentAndNullKeysReadAsZero) {
  auto r = decodeOrder(json::parse(R"({"order_id": 1, "client": null, "movement_type": null, "items": null})"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->OrderID, 1);
  EXPECT_FALSE(r->Movement.has_value());
  EXPECT_TRUE(r->Client.ExternalID.empty());
  EXPECT_FALSE(r->Seller.PessoaID.has_value());
  EXPECT_TRUE(r->Items.empty());
  EXPECT_TRUE(r->IssuedAt.isZero());
}

// The message carries the path to the value, with list indexes from 0: a bad quantity in the
// second item reads Order.items[1].quantity, which also shows that the empty object before it was
// accepted. Text and numbers are not converted into each other, and 7.5 is not cut to 7.
TEST(DecodeOrder, WrongTypesFailNamingTheKey) {
  struct Case {
    std::string body;
    std::string inMessage;
  };
  // 18446744073709551615 is 2^64 - 1, above the largest signed 64-bit value, 9223372036854775807.
  // It has to be refused, since a plain conversion would wrap it to -1.
  const std::vector<Case> cases = {
      {R"({"order_id": "7"})", "Order.order_id"},
      {R"({"order_id": 7.5})", "Order.order_id"},
      {R"({"order_id": 18446744073709551615})", "Order.order_id"},
      {R"({"sync_id": 12})", "Order.sync_id"},
      {R"({"total_amount": "10"})", "Order.total_amount"},
      {R"({"client": "x"})", "Order.client"},
      {R"({"seller": {"person_id": "44"}})", "Order.seller.person_id"},
      {R"({"items": {}})", "Order.items"},
      {R"({"items": [{}, {"quantity": "2"}]})", "Order.items[1].quantity"},
      {R"({"titles": [{"amount": true}]})", "Order.titles[0].amount"},
      {R"({"issued_at": "01/05/2024"})", "FlexibleTime: formato não reconhecido: \"01/05/2024\""},
      {R"([1, 2])", "Order"},
  };
  for (const auto& c : cases) {
    auto r = decodeOrder(json::parse(c.body));
    ASSERT_FALSE(r) << c.body;
    EXPECT_NE(r.error().message.find(c.inMessage), std::string::npos) << c.body << " -> " << r.error().message;
  }
}

// A default nlohmann::json object sorts its keys, which would put error_code before status. These
// exact dumps need an object that keeps insertion order, so changing the type behind toJSON can
// break them.
TEST(StatusResult, KeepsKeyOrderAndLeavesOutEmptyValues) {
  statusResult ok;
  ok.OrderID = 5;
  ok.Status = "processando";
  EXPECT_EQ(toJSON(ok).dump(), R"({"order_id":5,"status":"processando"})");

  statusResult refused;
  refused.OrderID = 6;
  refused.Status = "erro_erp";
  refused.ErrorCode = "CLIENT_NOT_LINKED";
  refused.ErrorMessage = "m";
  EXPECT_EQ(toJSON(refused).dump(),
            R"({"order_id":6,"status":"erro_erp","error_code":"CLIENT_NOT_LINKED","error_message":"m"})");

  // OrderID stays zero here, so its key is left out and sync_id alone identifies the order.
  statusResult nf;
  nf.SyncID = "s";
  nf.Status = "faturado";
  nf.NfNumero = "1234";
  nf.NfChave = "k";
  nf.NfSerie = "1";
  nf.NfModelo = "55";
  nf.NfProtocolo = "p";
  nf.NfProtocoloDH = "dh";
  nf.NfEmitidaAt = "2024-05-02";
  nf.NfSituacao = "Autorizado";
  nf.NfCstat = 100;
  nf.NfValorNota = 10.5;
  EXPECT_EQ(toJSON(nf).dump(),
            R"({"sync_id":"s","status":"faturado","nf_number":"1234","nf_key":"k","nf_series":"1","nf_model":"55",)"
            R"("nf_protocol":"p","nf_protocol_dt":"dh","nf_issued_at":"2024-05-02","nf_status":"Autorizado",)"
            R"("nf_cstat":100,"nf_total_amount":10.5})");

  statusResult empty;
  EXPECT_EQ(toJSON(empty).dump(), R"({"status":""})");
  EXPECT_EQ(salesStatusBody({ok, refused}),
            R"({"results":[{"order_id":5,"status":"processando"},)"
            R"({"order_id":6,"status":"erro_erp","error_code":"CLIENT_NOT_LINKED","error_message":"m"}]})");
}

// ---- time zones --------------------------------------------------------------

SysTime at(const char* rfc3339) { return FlexibleTime::parse(rfc3339)->time(); }

// An empty or unknown name falls back to America/Manaus, and the fixed BRT-4 zone comes in when
// that lookup fails too. name() gives the zone in use, not the one asked for, so Nowhere/Atlantis
// reports America/Manaus.
TEST(ResolveTimezone, NamedZonesFallBackToManausThenTheFixedZone) {
  struct Case {
    std::string name;
    std::string wantName;
  };
  const std::vector<Case> cases = {
      {"", "America/Manaus"},
      {"America/Manaus", "America/Manaus"},
      {"America/Sao_Paulo", "America/Sao_Paulo"},
      {"Nowhere/Atlantis", "America/Manaus"},
  };
  for (const auto& c : cases) {
    auto z = resolveTimezone(c.name);
    EXPECT_EQ(z.name(), c.wantName) << c.name;
    EXPECT_FALSE(z.isFixed()) << c.name;
  }

  int calls = 0;
  // Finds no zone whatever the name, and counts how many names were tried.
  auto none = [&](const std::string&) -> const date::time_zone* {
    ++calls;
    return nullptr;
  };
  auto fixed = resolveTimezone("America/Sao_Paulo", none);
  EXPECT_TRUE(fixed.isFixed());
  EXPECT_EQ(fixed.name(), "BRT-4");
  EXPECT_EQ(calls, 2);  // the account's zone, then Manaus
  calls = 0;
  resolveTimezone("", none);
  EXPECT_EQ(calls, 1);  // Manaus is tried only once
}

// The shift happens before the cut into date and time: 02:30Z less four hours is 22:30 on the day
// before. timeText drops the seconds, so 23:30:59 gives 23:30. The fixed zone must agree with the
// real Manaus zone.
TEST(ResolveTimezone, WritesWallClockDateAndTimeOfTheZone) {
  auto none = [](const std::string&) -> const date::time_zone* { return nullptr; };
  struct Case {
    std::string zone;
    bool fallback;
    std::string instant;
    std::string date, time;
  };
  // The last row lies before 1970: one second before the epoch, and -14401 seconds after the
  // shift. Rounding that toward zero would give day 0, 1970-01-01, so the day has to be found by
  // rounding down.
  const std::vector<Case> cases = {
      {"America/Manaus", false, "2024-05-01T02:30:00Z", "2024-04-30", "22:30"},
      {"America/Manaus", true, "2024-05-01T02:30:00Z", "2024-04-30", "22:30"},
      {"America/Sao_Paulo", false, "2024-05-01T02:30:59Z", "2024-04-30", "23:30"},
      {"UTC", false, "2024-05-01T02:30:00-04:00", "2024-05-01", "06:30"},
      {"America/Manaus", false, "2024-01-01T04:00:00Z", "2024-01-01", "00:00"},
      {"America/Manaus", true, "1969-12-31T23:59:59Z", "1969-12-31", "19:59"},
  };
  for (const auto& c : cases) {
    auto z = c.fallback ? resolveTimezone(c.zone, none) : resolveTimezone(c.zone);
    EXPECT_EQ(z.dateText(at(c.instant.c_str())), c.date) << c.zone << " " << c.instant;
    EXPECT_EQ(z.timeText(at(c.instant.c_str())), c.time) << c.zone << " " << c.instant;
  }
}

}  // namespace
}  // namespace livanto::inbound
