#pragma once
// The customer pusher (customerpusher): for one integration, every cycle asks the
// central service for up to BatchLimit customers that mobile users registered,
// hands each to the ERP customer writer, records each outcome locally and reports
// the outcomes of the whole batch back in one request. It keeps no state between
// cycles: what the central service offers again is processed again, and the
// writer answers a customer it already wrote with that person.
//
// The customers of a batch are decoded one by one: one that does not decode is
// reported (and recorded) as "error"/"ADAPTER_ERROR" and the others go on.
//
// Given the adapter, the optional recorder and the logger (none owned). cycle()
// and Run() are for one thread at a time: the dispatcher runs Run() on the
// pusher's own thread until it requests a stop.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "erp/erp.h"
#include "base/error.h"
#include "central/http_client.h"
#include "inbound/order_model.h"
#include "inbound/column_text.h"
#include "inbound/worker_frame.h"

namespace livanto {
class Logger;
}

namespace livanto::inbound {

// One customer as the central service sends it; a missing key reads as empty or 0.
struct Customer {
  std::int64_t ID = 0;
  std::int64_t AccountID = 0;
  std::optional<std::int64_t> UserID;
  std::string ExternalID;  // the customer's key, the new person's codigo_geral
  std::string SyncID;
  std::string Name;
  std::string TradeName;
  std::string Document;  // CPF or CNPJ, punctuated or not
  std::string Phone;
  std::string Email;
  std::string Street;
  std::string Number;
  std::string Complement;
  std::string Neighborhood;
  std::string City;
  std::string CityExternalID;
  std::string State;
  std::string ZipCode;
  FlexibleTime CreatedAt;
  std::string SellerName;
  std::string SellerExternalEmployeeID;
  std::optional<std::int64_t> CreatorPessoaID;
  std::string CreatorEmployeeName;
};

// Decodes one customer object; a key of the wrong type fails with its path.
Result<Customer> decodeCustomer(const nlohmann::json& v);

inline constexpr std::string_view kCustomerSuccess = "success";
inline constexpr std::string_view kCustomerError = "error";

// The outcome of one customer. ExternalID is, on success, the ERP key of the
// person that now stands for the customer.
struct CustomerResult {
  std::string Status;
  std::string ExternalID;
  std::string ErrorCode;
  std::string ErrorMsg;
  // The texts changed to fit their ERP columns (column_text.h), for the
  // pusher's one warning of the customer; "" when none was.
  std::string TextAdjusted = {};
};

// One element of the customer-status report; empty texts are left out.
struct customerStatusResult {
  std::int64_t ClientID = 0;
  std::string ExternalID;
  std::string Status;
  std::string ErrorCode;
  std::string ErrorMessage;
};
// {"results": [...]} in the given order.
std::string customerStatusBody(const std::vector<customerStatusResult>& results);

// Keeps the outcome of one customer locally.
class CustomerRecorder {
 public:
  virtual ~CustomerRecorder() = default;
  virtual Result<> RecordCustomerResult(const std::string& integrationID, const Customer& customer,
                                        const CustomerResult& result) = 0;
};

// Writes one customer into an ERP. An error is a technical failure; a customer the
// ERP side refuses is a result with status "error" and no error.
class CustomerAdapter {
 public:
  virtual ~CustomerAdapter() = default;
  virtual Result<CustomerResult> InsertCustomer(const Customer& c) = 0;
  virtual std::string Name() const = 0;
};

// The characters "0" to "9" of `s`, in their order.
std::string stripNonDigits(std::string_view s);

// The ERP customer writer ("norvix-erp"): finds the person that already stands for
// the customer — by its key in `codigo_geral` (a customer written before), else by
// the digits of its tax document — or inserts a new client person. Each statement
// runs on its own, outside a transaction; a stop never interrupts one.
// Given its own ERP handle; keeps no state. Called from the pusher's thread only.
class NorvixCustomerAdapter : public CustomerAdapter {
 public:
  explicit NorvixCustomerAdapter(std::shared_ptr<erp::DB> db,
                                 std::function<SysTime()> now = [] { return std::chrono::system_clock::now(); })
      : db_(std::move(db)), now_(std::move(now)) {}

  // Outcomes: "success" with the found or written person's key; "error" with
  // "MISSING_EXTERNAL_ID" (nothing written) or "DUPLICATE" (the ERP refused a
  // repeated unique key, with its text). Errors: "lookup pessoa por codigo_geral: ...",
  // "lookup pessoa por documento: ...", "insert pessoa: ...". The texts of a new
  // person are fitted to their columns (column_text.h), whose character sets are
  // read from the catalogue before the first insert.
  Result<CustomerResult> InsertCustomer(const Customer& c) override;
  std::string Name() const override { return "norvix-erp"; }

 private:
  std::optional<std::int64_t> findCity(const Customer& c);
  std::shared_ptr<erp::DB> db_;
  std::function<SysTime()> now_;
  ColumnCharsets charsets_;
};

// Zero fields of its settings take the defaults: Interval 60 s, BatchLimit 50, a
// client of the pusher's own, 30 s per request. Lines go under "[CUSTOMERPUSHER]".
class CustomerPusher {
 public:
  CustomerPusher(WorkerConfig cfg, CustomerAdapter& adapter, std::string integrationID);
  CustomerPusher& WithRecorder(CustomerRecorder* recorder);

  // Logs the start, runs cycles until `st` is stopped, logs "encerrando" and fails
  // with "context canceled" (kind kErrCanceled). Failed cycles are logged only.
  Result<> Run(std::stop_token st);
  // One cycle; fails with "pull: ..." or "customer-status: ...".
  Result<> cycle();

  const WorkerConfig& config() const { return frame_.config(); }

 private:
  struct Batch {
    std::string batchID;
    std::vector<nlohmann::json> customers;
  };
  Result<Batch> pullPending();
  Result<> reportStatus(const std::vector<customerStatusResult>& results);

  WorkerFrame frame_;
  const PullerLog& log_;
  CustomerAdapter& adapter_;
  std::string integrationID_;
  CustomerRecorder* recorder_ = nullptr;
};

}  // namespace livanto::inbound
