#pragma once
// The inbound order format: what the central service sends for each sale a mobile
// user created, the outcome the agent reports back for it, and the seams through
// which the order puller writes and records orders (it watches them through the
// watch list's InvoiceTracker, inbound/pending_invoices.h).
//
// Decoding follows the central service's JSON leniently where it is harmless and
// strictly where it is not: unknown keys are ignored, an absent or null key reads as
// its zero value, but a key of the wrong type (a text where a number belongs, a
// fraction in an integer) fails the decoding of the whole order with a message
// naming the key. Pure values: safe from any thread.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/quote.h"
#include "base/time_util.h"
#include "erp/erp.h"

namespace livanto::inbound {

// A point in time read from JSON in one of the seven written forms the central
// service uses: an RFC 3339 date-time (with or without a fraction), or a date and a
// time of day separated by "T" or one blank without a zone, taken as UTC. An empty
// text or null is the zero time (unset).
class FlexibleTime {
 public:
  FlexibleTime() = default;
  explicit FlexibleTime(SysTime t, std::chrono::seconds offset = {}) : t_(t), offset_(offset) {}

  bool isZero() const { return !t_.has_value(); }
  SysTime time() const { return t_.value_or(SysTime{}); }
  // The zone offset the text carried (0 for "Z" and for texts without a zone), so a
  // writer can show the wall-clock time the sender wrote.
  std::chrono::seconds offset() const { return offset_; }

  // Reads the text of a JSON value with its surrounding double quotes stripped.
  // Fails with "FlexibleTime: formato não reconhecido: %q" (the stripped text).
  static Result<FlexibleTime> parse(std::string_view text);
  // Reads a JSON value: strings and null as above; any other value by its JSON text
  // (so a number fails the same way).
  static Result<FlexibleTime> fromJSON(const nlohmann::json& v);

  // The same instant, whatever zone it was written in.
  bool operator==(const FlexibleTime& o) const { return t_ == o.t_; }

 private:
  std::optional<SysTime> t_;
  std::chrono::seconds offset_{0};
};

struct Client {
  std::int64_t ID = 0;
  std::string Name;
  std::string TradeName;
  std::string Document;
  std::string ExternalID;
};

struct Seller {
  std::int64_t ID = 0;
  std::string Name;
  std::string ExternalEmployeeID;
  std::optional<std::int64_t> PessoaID;
};

struct MovementType {
  std::optional<std::int64_t> ID;
  std::optional<std::int64_t> ErpID;
  std::string ExternalID;
  std::string Name;
};

struct DeliveryAddress {
  std::string Street;
  std::string Number;
  std::string Complement;
  std::string Neighborhood;
  std::string ZipCode;
  std::string CityExternalID;
  std::string City;
  std::string State;
  std::string Phone;
};

struct Item {
  std::int64_t ProductID = 0;
  std::string ProductExternalID;
  std::string ProductCode;
  std::string ProductName;
  std::string Barcode;
  double Quantity = 0;
  double UnitPrice = 0;
  double UnitPriceOriginal = 0;
  double CostPrice = 0;
  std::string TipoPreco;
  std::string PriceTableItemExternalID;
  double DiscountAmount = 0;
  double SurchargeItem = 0;
  double TotalAmount = 0;
  double GrossItemAmount = 0;
  double IcmsStAmount = 0;
  double CommissionPercent = 0;
  double ProductCommissionPercent = 0;
  std::string SourceCompanyExternalID;
  double NetItemAmount = 0;
  std::optional<std::int64_t> WarehouseID;
  std::optional<std::int64_t> CompanyID;
};

struct Title {
  std::int64_t InstallmentNumber = 0;
  std::string DueDate;
  double Amount = 0;
  std::optional<std::int64_t> PaymentTitleID;
  std::string PaymentTitleExternalID;
  std::string PaymentTitleType;
  std::string PaymentMethod;
};

struct Order {
  std::int64_t OrderID = 0;
  std::string OrderNumber;
  std::string SyncID;
  std::int64_t AccountID = 0;
  std::optional<std::int64_t> CompanyID;
  DeliveryAddress Delivery;
  std::string CompanyExternalID;
  std::optional<std::int64_t> WarehouseID;
  std::optional<MovementType> Movement;  // JSON "movement_type"; null or absent: none
  inbound::Client Client;
  inbound::Seller Seller;
  double TotalAmount = 0;
  double DiscountAmount = 0;
  double GrossAmount = 0;
  double NetAmount = 0;
  double ProductsAmount = 0;
  double ItemsDiscount = 0;
  double SurchargeAmount = 0;
  double PaidAmount = 0;
  double FreightAmount = 0;
  double OtherExpensesAmount = 0;
  std::string PaymentMethod;
  double IcmsStTotal = 0;
  std::optional<std::int64_t> PaymentPlanID;
  std::string PaymentPlanExternalID;
  std::string PriceTableExternalID;
  std::string Notes;
  std::string Status;
  FlexibleTime IssuedAt;
  FlexibleTime CreatedAt;
  FlexibleTime InvoicedAt;
  std::vector<Item> Items;
  std::vector<Title> Titles;
  // Never read from the order object: the puller copies the batch's
  // "account_timezone" into every order.
  std::string AccountTimezone;
};

// Decodes one order object. A value that is not an object (other than null) or a
// key of the wrong type fails with a message naming the key's path.
Result<Order> decodeOrder(const nlohmann::json& v);

// An order's invoice (NF-e), as the invoice confirmation finds it in the ERP.
struct InvoiceFields {
  std::string NfNumero;
  std::string NfChave;
  std::string NfSerie;
  std::string NfModelo;
  std::string NfProtocolo;
  std::string NfProtocoloDH;
  std::string NfEmitidaAt;
  std::string NfSituacao;
  std::int64_t NfCstat = 0;
  std::string NfCancelamentoMotivo;
  double NfValorNota = 0;
};

// The outcome of one order. The ERP writer fills Status, ErrorCode, ErrorMsg and
// ErpOrderID; the invoice confirmation fills the invoice fields.
struct ErpOrderResult : InvoiceFields {
  std::string Status;  // "processando" or "erro_erp"
  std::string ErrorCode;
  std::string ErrorMsg;
  std::int64_t ErpOrderID = 0;
  // The texts the writer changed to fit their ERP columns, for the puller's
  // one warning of the order; "" when none was.
  std::string TextAdjusted;
};

inline constexpr std::string_view kStatusProcessando = "processando";
inline constexpr std::string_view kStatusErroErp = "erro_erp";
inline constexpr std::string_view kAdapterError = "ADAPTER_ERROR";

// One entry of a sales-status report. Written with its keys in this order:
// order_id, sync_id, status, nf_number, nf_key, error_code, error_message, then the
// rest of the invoice as InvoiceFields lists it; every key but "status" is left
// out when zero or empty.
struct statusResult : InvoiceFields {
  std::int64_t OrderID = 0;
  std::string SyncID;
  std::string Status;
  std::string ErrorCode;
  std::string ErrorMessage;
};

nlohmann::ordered_json toJSON(const statusResult& r);
// {"results": [...]} in the given order.
std::string salesStatusBody(const std::vector<statusResult>& results);

// {"results": entries}: the body of every status report to the central service.
std::string resultsBody(nlohmann::ordered_json entries);
// Ends one entry of a customer or channel report: "status", then "error_code" and
// "error_message" when not empty.
void putOutcome(nlohmann::ordered_json& entry, const std::string& status, const std::string& errorCode,
                const std::string& errorMessage);

// Error kind of a failure that means the ERP could not be reached (the pings ran out
// or the connection was lost mid-order). The puller leaves such an order
// unacknowledged so the central service offers it again.
inline constexpr std::string_view kErrErpUnreachable = erp::kErrUnreachable;

// Writes one order into an ERP. An error is a technical failure; an order the ERP
// side refuses for its content is a result with status "erro_erp" and no error.
// Called from the puller's thread only.
class ErpAdapter {
 public:
  virtual ~ErpAdapter() = default;
  virtual Result<ErpOrderResult> InsertOrder(const Order& order) = 0;
  virtual std::string Name() const = 0;
};

// Keeps the outcome of one order locally.
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual Result<> RecordSalesResult(const std::string& integrationID, const Order& order,
                                     const ErpOrderResult& result) = 0;
};

}  // namespace livanto::inbound
