/*
 * Turns pending customers into rows of the ERP table `pessoa` and answers the sender with one
 * outcome per customer. cycle() drives it: pullPending() fetches a batch and keeps its items as
 * raw JSON, decodeCustomer() turns each into a Customer, the adapter finds or inserts the person,
 * and reportStatus() posts the collected outcomes once the loop is over. A failure that concerns
 * one customer becomes that customer's result, while a failed pull or report ends the cycle with
 * an error. Persons are written before the report goes out, so the writer looks for an existing
 * person before it inserts.
 */
#include "inbound/customer_pusher.h"

#include <date/date.h>

#include "inbound/json_fields.h"
#include "inbound/text_case.h"
#include "inbound/undecoded_items.h"
#include "base/json_text.h"

namespace livanto::inbound {
namespace {

using nlohmann::json;
constexpr std::string_view kEnvelope = "pendingCustomersResponse";

using erp::textOrNull;

// Serves both the writer's own refusals and the pusher's adapter errors. The ERP key stays empty,
// so the status report leaves out `external_id`.
CustomerResult errorResult(std::string code, std::string msg) {
  return CustomerResult{std::string(kCustomerError), "", std::move(code), std::move(msg)};
}

// What can still be read of a customer that does not decode, so its outcome is
// reported and recorded under its id.
Customer partialCustomer(const json& raw) {
  Customer c;
  // An item that is no object at all keeps ID 0 and empty texts, and is still reported under that
  // id.
  if (!raw.is_object()) return c;
  // Each key is checked for its type before it is read, because get() throws on a mismatch and
  // this runs on items already known to be malformed. An id sent as the text "12" therefore stays
  // 0.
  if (auto it = raw.find("id"); it != raw.end() && it->is_number_integer()) c.ID = it->get<std::int64_t>();
  if (auto it = raw.find("name"); it != raw.end() && it->is_string()) c.Name = it->get<std::string>();
  if (auto it = raw.find("document"); it != raw.end() && it->is_string()) c.Document = it->get<std::string>();
  return c;
}

// The person's creation date and time of day as the sender's clock read them: the
// offset its text carried, UTC for a text without a zone, the local zone for "now".
std::pair<std::string, std::string> creationStamp(const FlexibleTime& t, SysTime now) {
  if (t.isZero()) return {formatLocalDate(now), formatLocalClock(now)};
  // Adding the offset to the instant gives the wall clock of the sender:
  // "2024-05-09T22:30:00-03:00" is 01:30 UTC on the 10th, and minus three hours it is 22:30 on the
  // 9th again. Without this step the person would get the wrong day.
  const auto wall = std::chrono::floor<std::chrono::seconds>(t.time()) + t.offset();
  // Rounding down, not towards zero, keeps the time of day from going negative for dates before
  // 1970.
  const auto day = std::chrono::floor<date::days>(wall);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss hms{wall - day};
  return {fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                      static_cast<unsigned>(ymd.day())),
          fmt::format("{:02}:{:02}", hms.hours().count(), hms.minutes().count())};
}

}  // namespace

// The field reads are not checked one by one; f.result() tells after the last of them whether any
// failed. On failure the half-filled customer is dropped, which is why cycle() goes back to the
// raw item through partialCustomer().
Result<Customer> decodeCustomer(const json& v) {
  const std::string path = "Customer";
  if (auto ok = checkItem(v, path); !ok) return fail(ok.error());
  Customer c;
  Fields f(v, path);
  f.integer("id", c.ID);
  f.integer("account_id", c.AccountID);
  f.integer("user_id", c.UserID);
  f.text("external_id", c.ExternalID);
  f.text("sync_id", c.SyncID);
  f.text("name", c.Name);
  f.text("trade_name", c.TradeName);
  f.text("document", c.Document);
  f.text("phone", c.Phone);
  f.text("email", c.Email);
  f.text("street", c.Street);
  f.text("number", c.Number);
  f.text("complement", c.Complement);
  f.text("neighborhood", c.Neighborhood);
  f.text("city", c.City);
  f.text("city_external_id", c.CityExternalID);
  f.text("state", c.State);
  f.text("zip_code", c.ZipCode);
  f.time("created_at", c.CreatedAt);
  f.text("seller_name", c.SellerName);
  f.text("seller_external_employee_id", c.SellerExternalEmployeeID);
  f.integer("creator_pessoa_id", c.CreatorPessoaID);
  f.text("creator_employee_name", c.CreatorEmployeeName);
  if (auto ok = f.result(); !ok) return fail(ok.error());
  return c;
}

std::string customerStatusBody(const std::vector<customerStatusResult>& results) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& r : results) {
    nlohmann::ordered_json e;
    // The id is written even when it is 0, unlike the ERP key below, which is left out when empty.
    e["client_id"] = r.ClientID;
    if (!r.ExternalID.empty()) e["external_id"] = r.ExternalID;
    putOutcome(e, r.Status, r.ErrorCode, r.ErrorMessage);
    arr.push_back(std::move(e));
  }
  return resultsBody(std::move(arr));
}

// Brings a punctuated and a bare document to the same form for the lookup: "123.456.789-09"
// becomes "12345678909". A text without digits gives "".
std::string stripNonDigits(std::string_view s) {
  std::string out;
  for (char ch : s)
    if (ch >= '0' && ch <= '9') out += ch;
  return out;
}

// ---- the ERP writer ------------------------------------------------------------

std::optional<std::int64_t> NorvixCustomerAdapter::findCity(const Customer& c) {
  // A failed lookup only leaves the person without a city.
  auto idOf = [](Result<std::optional<erp::Row>> r) -> std::optional<std::int64_t> {
    // Three misses end the same way: the query failed, it found no row, or the id could not be
    // read or is NULL.
    if (!r || !*r) return std::nullopt;
    auto v = (*r)->i64(0);
    if (!v || !*v) return std::nullopt;
    return **v;
  };
  // The city's ERP key is tried first because it is exact; a key that finds nothing falls through
  // to the name.
  if (!c.CityExternalID.empty()) {
    if (auto id = idOf(db_->queryRow("SELECT id FROM cidade WHERE codigo_geral = ? LIMIT 1", {c.CityExternalID})))
      return id;
  }
  if (trimSpace(c.City).empty()) return std::nullopt;
  // The state is bound twice, once to test whether it is empty and once to compare it. With "SP" a
  // city whose `uf` is "SP" or NULL matches; with an empty state the name alone decides.
  return idOf(db_->queryRow(
      "SELECT id FROM cidade WHERE LOWER(TRIM(nome)) = LOWER(TRIM(?)) AND (uf IS NULL OR ? = '' OR uf = ?) LIMIT 1",
      {c.City, c.State, c.State}));
}

Result<CustomerResult> NorvixCustomerAdapter::InsertCustomer(const Customer& c) {
  // The key becomes the new person's `codigo_geral`, which the next lookup depends on to recognise
  // a re-delivery, so nothing is written without one.
  if (c.ExternalID.empty())
    return errorResult("MISSING_EXTERNAL_ID", "cliente sem external_id (UUID) — não pode ser inserido no ERP");

  // A customer written before (its report lost, or offered again) already has its
  // person: answering with it keeps a re-delivery from writing a second one.
  auto byKey = db_->queryRow("SELECT id FROM pessoa WHERE codigo_geral = ? LIMIT 1", {c.ExternalID});
  // A failed lookup must stop here: going on to the insert without knowing whether the person
  // exists could write it twice.
  if (!byKey) return fail(wrap("lookup pessoa por codigo_geral", byKey.error()));
  if (*byKey) return CustomerResult{std::string(kCustomerSuccess), c.ExternalID, "", ""};

  const std::string digits = stripNonDigits(c.Document);
  // Without digits the search is skipped, since an empty text would equal the IFNULL'd document of
  // any person who has none and tie the customer to a stranger.
  if (!digits.empty()) {
    // The stored document is stripped of dots, dashes, slashes and spaces so that it compares with
    // bare digits. A person without `codigo_geral` answers with its row id as text, for example
    // "57", and that becomes the reported key.
    auto r = db_->queryRow(
        "SELECT COALESCE(NULLIF(codigo_geral, ''), CAST(id AS CHAR)) FROM pessoa WHERE "
        "REPLACE(REPLACE(REPLACE(REPLACE(IFNULL(cnpj_cpf,''),'.',''),'-',''),'/',''),' ','') = ? LIMIT 1",
        {digits});
    if (!r) return fail(wrap("lookup pessoa por documento", r.error()));
    if (*r) {
      const std::string key = (*r)->text(0).value_or("");
      if (!key.empty()) return CustomerResult{std::string(kCustomerSuccess), key, "", ""};
    }
  }

  // This has to come before any fitting: for a table not yet read the fitter finds no character
  // set and would only remove control characters. Customers answered by the lookups above never
  // need it.
  auto loaded = charsets_.load(*db_, {"pessoa"});
  if (!loaded) return fail(loaded.error());
  // Fitted before and after the shaping: the upper case of a letter the column
  // holds may be one it does not.
  TextFitter fitter(charsets_);
  // Used for the names, which are stored trimmed and in upper case. The text is taken by value, so
  // the Customer itself keeps what was sent, and that is what the recorder later shows.
  auto shaped = [&](std::string_view column, std::string text) {
    fitter.fit("pessoa", column, text);
    text = upperTrim(text);
    fitter.fit("pessoa", column, text);
    return text;
  };
  auto fitted = [&](std::string_view column, std::string text) {
    fitter.fit("pessoa", column, text);
    return text;
  };
  const std::string name = shaped("razao_social", c.Name);
  const std::string trade = shaped("nome_fantasia", c.TradeName);
  const auto [day, clock] = creationStamp(c.CreatedAt, now_());
  const std::string creatorName = shaped("criado_por_usuario", c.CreatorEmployeeName);
  erp::Arg creator = std::monostate{};
  // A missing, zero or negative creator id leaves the argument without a value.
  if (c.CreatorPessoaID && *c.CreatorPessoaID > 0) creator = *c.CreatorPessoaID;
  erp::Arg city = std::monostate{};
  if (auto id = findCity(c)) city = *id;

  // The arguments fill the placeholders by position, so a column added to the list needs its value
  // at the same place. An empty trade name is replaced by the legal name, fitted again because
  // `nome_fantasia` may have another character set than `razao_social`.
  auto ins = db_->exec(
      "INSERT INTO pessoa (codigo_geral, cliente, razao_social, nome_fantasia, cnpj_cpf, telefone, email, logradouro,"
      " numero, complemento, bairro, cidade_id, cep, uf, registro_bloqueado, origem, criado_em, criado_em_hora,"
      " criado_por, criado_por_usuario) VALUES (?, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, 'VendaExterna', ?, ?, ?, ?)",
      {c.ExternalID, textOrNull(name), textOrNull(trade.empty() ? fitted("nome_fantasia", name) : trade),
       textOrNull(fitted("cnpj_cpf", c.Document)), textOrNull(fitted("telefone", c.Phone)),
       textOrNull(fitted("email", c.Email)), textOrNull(fitted("logradouro", c.Street)),
       textOrNull(fitted("numero", c.Number)), textOrNull(fitted("complemento", c.Complement)),
       textOrNull(fitted("bairro", c.Neighborhood)), city, textOrNull(fitted("cep", c.ZipCode)),
       textOrNull(fitted("uf", c.State)), day, clock, creator, textOrNull(creatorName)});
  if (!ins) {
    // A repeated unique key is a refusal of this one customer and is reported as "DUPLICATE";
    // other failures go back as errors, which cycle() reports as adapter errors.
    if (ins.error().is(erp::kErrDuplicateKey)) return errorResult("DUPLICATE", ins.error().message);
    return fail(wrap("insert pessoa", ins.error()));
  }
  return CustomerResult{std::string(kCustomerSuccess), c.ExternalID, "", "", fitter.warning()};
}

// ---- the pusher ------------------------------------------------------------------

CustomerPusher::CustomerPusher(WorkerConfig cfg, CustomerAdapter& adapter, std::string integrationID)
    : frame_(std::move(cfg),
             WorkerStyle{.tag = "[CUSTOMERPUSHER]", .interval = std::chrono::seconds(60), .batchLimit = 50,
                         .logExchanges = false, .errorBodyBytes = std::string::npos, .exceptionsAsLaterCycles = false}),
      log_(frame_.log()),
      adapter_(adapter),
      integrationID_(std::move(integrationID)) {}

// The recorder is optional: with a null pointer cycle() skips local recording. The pointer is
// kept, not owned, so the recorder must outlive the cycles.
CustomerPusher& CustomerPusher::WithRecorder(CustomerRecorder* recorder) {
  recorder_ = recorder;
  return *this;
}

Result<> CustomerPusher::Run(std::stop_token st) {
  return frame_.run(st, adapter_.Name(), [this] { return cycle(); });
}

Result<CustomerPusher::Batch> CustomerPusher::pullPending() {
  auto body = frame_.fetch(fmt::format("pending-customers?limit={}", config().BatchLimit), "pending-customers");
  if (!body) return fail(body.error());
  // The checks are gathered in one lambda so that any of them failing leaves through the single
  // unreadable() call below, which also gets the body. A failed fetch has no body and returns
  // earlier.
  auto batch = [&]() -> Result<Batch> {
    auto reply = readPendingReply(*body, "customers");
    if (!reply) return fail(reply.error());
    auto data = decodeEnvelopeData(reply->envelope, kEnvelope);
    if (!data) return fail(data.error());
    Batch b;
    Fields f(*data, std::string(kEnvelope) + ".data");
    f.text("batch_id", b.batchID);
    if (auto ok = f.result(); !ok) return fail(ok.error());
    if (auto ok = checkItemsArray(*data, "customers", kEnvelope); !ok) return fail(ok.error());
    // The items are moved out undecoded, so one malformed customer cannot make the whole batch
    // fail.
    b.customers = std::move(reply->items);
    return b;
  }();
  if (!batch) return fail(frame_.unreadable(*body, batch.error()));
  return batch;
}

Result<> CustomerPusher::reportStatus(const std::vector<customerStatusResult>& results) {
  return frame_.post("customer-status", "customer-status", customerStatusBody(results));
}

Result<> CustomerPusher::cycle() {
  auto batch = pullPending();
  if (!batch) return fail(wrap("pull", batch.error()));
  // An empty batch ends the cycle successfully, with no report posted.
  if (batch->customers.empty()) return {};
  log_.logf("info", "batch={} customers={}", batch->batchID, batch->customers.size());

  std::vector<customerStatusResult> results;
  UndecodedItems undecoded("clientes", "client");
  for (const json& raw : batch->customers) {
    Customer customer;
    CustomerResult outcome;
    auto decoded = decodeCustomer(raw);
    if (!decoded) {
      customer = partialCustomer(raw);
      undecoded.add(std::to_string(customer.ID), decoded.error());
      outcome = errorResult(std::string(kAdapterError), decoded.error().message);
    } else {
      customer = std::move(*decoded);
      auto r = adapter_.InsertCustomer(customer);
      // A technical failure is turned into this customer's outcome and the loop goes on: three
      // customers with a failing second one still give three results.
      if (!r) {
        log_.logf("error", "erp err client={}: {}", customer.ID, r.error().message);
        outcome = errorResult(std::string(kAdapterError), r.error().message);
      } else {
        outcome = std::move(*r);
        if (!outcome.TextAdjusted.empty())
          log_.logf("warn", "texto ajustado ao ERP client={}: {}", customer.ID, outcome.TextAdjusted);
      }
    }
    // Copies are stored, because the recorder below still needs the outcome. The result is queued
    // before recording, so a local failure is only logged and does not alter what is reported.
    results.push_back({customer.ID, outcome.ExternalID, outcome.Status, outcome.ErrorCode, outcome.ErrorMsg});
    if (recorder_) {
      if (auto ok = recorder_->RecordCustomerResult(integrationID_, customer, outcome); !ok)
        log_.logf("warn", "falha ao registrar log local client={}: {}", customer.ID, ok.error().message);
    }
  }
  undecoded.log(log_, batch->customers.size(), batch->batchID);
  // If the report fails, the persons already written stay in the ERP. When the same customers are
  // offered again, the lookup by key answers for them without a second insert.
  if (auto ok = reportStatus(results); !ok) return fail(wrap("customer-status", ok.error()));
  log_.logf("info", "ciclo concluído — {} cliente(s) processados", results.size());
  return {};
}

}  // namespace livanto::inbound
