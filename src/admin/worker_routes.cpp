/*
 * Turns an admin request into an enrolment call to the central service and keeps the credentials
 * that come back, which the read and delete routes then work on by integration id. Registration
 * runs as a chain of gates: integration lookup, body checks, URL choice, the remote call, strict
 * decoding, refusal handling, an identity check, and last the store. Each gate answers with its
 * own status and returns, so nothing stored changes until a complete identity has arrived. The
 * handlers share one dependency bundle, and central bodies are logged through the masking
 * function.
 */
#include "admin/worker_routes.h"

#include <memory>
#include <optional>
#include <regex>

#include "admin/input_limits.h"
#include "central/central_api.h"
#include "central/http_client.h"
#include "base/logger.h"
#include "base/text.h"
#include "central/worker_credentials.h"
#include "platform/machine_identity.h"

namespace livanto {
namespace {

using nlohmann::json;

constexpr std::size_t kLoggedBodyBytes = 200;
constexpr std::size_t kMaxRefusalCodeBytes = 64;

// Reads an optional text field; false when it is present with another type.
bool textField(const json& obj, const char* key, std::string& out) {
  // An absent or null field counts as success and leaves `out` as it was, so callers see the
  // default they started with.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool intField(const json& obj, const char* key, std::int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  // A number written with a fraction, such as 3.0, parses as a float and is refused here, as is a
  // quoted "3".
  if (!it->is_number_integer()) return false;
  out = it->get<std::int64_t>();
  return true;
}

// Null means absent or mistyped, and just the second clears `ok`. The flag is never set back to
// true, so one flag can gather the result of several calls. The pointer refers into `obj` and
// lasts no longer than it.
const json* objectField(const json& obj, const char* key, bool& ok) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_object()) {
    ok = false;
    return nullptr;
  }
  return &*it;
}

// The central service's enrolment reply as the agent reads it.
struct CentralRegisterResponse {
  // Fields the reply lacks keep these empty or zero values, which the caller tests to tell whether
  // an identity was issued.
  std::string status, message, code;
  std::string workerName, workerStatus;
  std::int64_t accountID = 0;
  std::int64_t workerID = 0;
  std::string apiKey;
  std::string pairingCode;
};

// Tells a malformed reply from an incomplete one. A "worker_id" of "17" as text gives nullopt,
// while a missing one decodes with workerID 0 and is left for registerWorker to judge.
std::optional<CentralRegisterResponse> decodeRegisterResponse(const CentralReply& reply) {
  auto j = reply.json();
  if (!j || !j->is_object()) return std::nullopt;
  CentralRegisterResponse r;
  bool ok = textField(*j, "status", r.status) && textField(*j, "message", r.message) && textField(*j, "code", r.code);
  if (const json* data = objectField(*j, "data", ok)) {
    if (const json* w = objectField(*data, "worker", ok)) {
      std::int64_t unusedID = 0;  // the worker's own id; paths use the credentials' worker id
      ok = ok && intField(*w, "id", unusedID) && textField(*w, "worker_name", r.workerName) &&
           textField(*w, "status", r.workerStatus) && intField(*w, "account_id", r.accountID);
    }
    if (const json* c = objectField(*data, "credentials", ok)) {
      ok = ok && intField(*c, "worker_id", r.workerID) && textField(*c, "api_key", r.apiKey);
    }
    if (const json* p = objectField(*data, "pairing", ok)) ok = ok && textField(*p, "code", r.pairingCode);
  }
  // Checked once at the end: after a first type error the `ok &&` chains skip further reads, and
  // the partly filled result is discarded here.
  if (!ok) return std::nullopt;
  return r;
}

struct Handlers {
  WorkerRouteDeps d;

  // The caller gets a fixed text, while the log gets the masked excerpt, the size of the body held
  // and whether it was truncated.
  http::Response invalidResponse(const CentralReply& reply) {
    d.logger.error("[RegisterWorker] Invalid response: {} ({} bytes{})", LoggableCentralBody(reply.body),
                   reply.body.size(), reply.truncated ? ", cut" : "");
    return http::Response::error(502, "Invalid response from central API");
  }

  json enrolmentBody(const std::string& id, const WorkerIntegration& in, const std::string& installToken,
                     const std::string& workerName) {
    const platform::MachineInfo m = d.machine.Get();
    json metadata = {{"integration_id", id}, {"integration_name", in.Name}, {"database", in.Database}};
    // A connection that cannot be loaded does not stop enrolment; the metadata then goes out
    // without the erp_ fields.
    if (auto conn = d.loadConnection(in.ConnectionID)) {
      metadata["erp_type"] = conn->Type;
      // The host wins over the API URL: Host "db1" with Port 3306 gives "db1:3306". With neither
      // set, erp_host is left out.
      if (!conn->Host.empty()) {
        metadata["erp_host"] = fmt::format("{}:{}", conn->Host, conn->Port);
      } else if (!conn->APIURL.empty()) {
        metadata["erp_host"] = conn->APIURL;
      }
    }
    return json{{"install_token", installToken},
                {"worker_name", workerName},
                {"worker_type", "sync"},
                {"version", "1.0.0"},
                {"capabilities", json::array({"sync_upload", "sync_download"})},
                {"hostname", m.Hostname},
                {"machine_id", m.MachineID},
                {"machine_id_source", m.MachineIDSource},
                {"metadata", metadata}};
  }

  http::Response registerWorker(http::Request& req) {
    const std::string id = req.param("id");
    if (id.empty()) return http::Response::error(400, "Integration ID is required");
    auto integration = d.loadIntegration(id);
    if (!integration) return http::Response::error(404, "Integration not found");

    auto body = req.bindJSON();
    std::string installToken, workerName, centralURL;
    if (!body || !body->is_object() || !textField(*body, "install_token", installToken) ||
        !textField(*body, "worker_name", workerName) || !textField(*body, "central_api_url", centralURL)) {
      return http::Response::error(400, "Invalid request body");
    }
    // Lengths are checked before any of these values is used in a URL or sent on.
    if (auto tooLong = http::overLongField({{"install_token", installToken, http::kMaxSecretChars},
                                            {"worker_name", workerName, http::kMaxNameChars},
                                            {"central_api_url", centralURL, http::kMaxURLChars}}))
      return *tooLong;
    if (installToken.empty()) return http::Response::error(400, "install_token is required");

    // The body's URL wins whenever it is given, even if it trims away to nothing.
    const std::string chosen = NormalizeCentralURL(centralURL.empty() ? integration->ServerURL : centralURL);
    if (chosen.empty()) return http::Response::error(400, "central_api_url is required (or set integration.server_url)");

    const json payload = enrolmentBody(id, *integration, installToken, workerName);
    // The full registration URL is checked, not just the base, before anything is sent.
    if (auto ok = ValidateHttpURL(CentralWorkerAPI::RegisterURL(chosen)); !ok) {
      return http::Response::error(500, ok.error().message);
    }
    auto sent = CentralWorkerAPI::Register(d.http, chosen, payload, d.enrolmentTimeout);
    if (!sent) {
      // A bad-request error is answered 500 with its own message and no log line; other failures
      // to get a reply are logged and answered 502.
      if (sent.error().is(kErrBadRequest)) return http::Response::error(500, sent.error().message);
      d.logger.error("[RegisterWorker] Failed to call central API: {}", sent.error());
      return http::Response::error(502, "Failed to reach central API: " + sent.error().message);
    }
    // Decoding comes before the refusal check because the refusal branch reads `decoded->code`. A
    // refusal whose body is not a JSON object therefore answers 502 instead of the central status.
    auto decoded = decodeRegisterResponse(*sent);
    if (!decoded) return invalidResponse(*sent);

    if (sent->refused()) {
      // The reason the central service gave, whichever of its keys it used; the
      // status only where it gave none.
      std::string message = sent->reason();
      // A 503 without a reason becomes "central API returned 503".
      if (message.empty()) message = fmt::format("central API returned {}", sent->status);
      const std::string code = oneLine(decoded->code, kMaxRefusalCodeBytes);
      d.logger.error("[RegisterWorker] Central API rejected: {} (code={})", message, code);
      // The central service's own status is passed on to the admin client.
      return http::Response::json(sent->status, {{"error", message}, {"code", code}});
    }
    // An accepted reply that says "error" or carries no usable identity would
    // overwrite working credentials with nothing: keep what is stored.
    if (decoded->status == "error" || decoded->workerID <= 0 || decoded->apiKey.empty()) {
      return invalidResponse(*sent);
    }

    // The initializers are positional and several neighbours are strings, so swapping two, such as
    // status and name, would still compile and store them under each other's field.
    Credentials c{id,
                  decoded->workerID,
                  decoded->apiKey,
                  decoded->pairingCode,
                  decoded->workerStatus,
                  decoded->workerName,
                  decoded->accountID,
                  chosen};
    // The central service has already accepted the worker here; success is reported only once its
    // credentials are stored.
    if (auto stored = d.credentials.Store(c); !stored) {
      d.logger.error("[RegisterWorker] Failed to store credentials: {}", stored.error());
      return http::Response::error(500, stored.error().message);
    }
    d.logger.info("[RegisterWorker] Integration {} registered as worker_id={} (account={}, status={})", id, c.WorkerID,
                  c.AccountID, c.Status);
    return http::Response::json(201, {{"success", true},
                                      {"data",
                                       {{"worker_id", c.WorkerID},
                                        {"status", c.Status},
                                        {"account_id", c.AccountID},
                                        {"pairing_code", c.PairingCode}}}});
  }

  http::Response getIntegrationWorker(http::Request& req) {
    auto loaded = d.credentials.LoadByIntegration(req.param("id"));
    // There are two levels to unwrap: a failed load is a 500, while a load that finds nothing is a
    // normal 200 with registered false.
    if (!loaded) return http::Response::error(500, loaded.error().message);
    if (!*loaded) return http::Response::json(200, {{"registered", false}});
    const Credentials& c = **loaded;
    return http::Response::json(200, {{"registered", true},
                                      {"worker_id", c.WorkerID},
                                      {"status", c.Status},
                                      {"worker_name", c.WorkerName},
                                      {"account_id", c.AccountID},
                                      {"pairing_code", c.PairingCode},
                                      {"central_api_url", c.CentralAPIURL}});
  }

  http::Response unregisterWorker(http::Request& req) {
    // Works on the local store alone, with no call to the central service.
    if (auto r = d.credentials.DeleteByIntegration(req.param("id")); !r) {
      return http::Response::error(500, r.error().message);
    }
    return http::Response::json(200, {{"success", true}});
  }
};

}  // namespace

std::string LoggableCentralBody(std::string_view body) {
  // Cut first: the masking pattern runs over what is shown only, never over a
  // body of megabytes.
  body = utf8Prefix(body, kLoggedBodyBytes);
  // Group 1 keeps the field name, colon and opening quote, and the value after it is replaced. The
  // closing quote is optional so that a value sliced by the cut is masked too: `"api_key":"abc`
  // becomes `"api_key":"***"`. Being static, the pattern is compiled once.
  static const std::regex secretField(R"re(("[A-Za-z0-9_\-]*(?:key|Key|KEY|token|Token|TOKEN|secret|Secret)[A-Za-z0-9_\-]*"\s*:\s*")[^"]*"?)re");
  return std::regex_replace(std::string(body), secretField, "$1***\"");
}

void registerWorkerRoutes(http::Router& router, WorkerRouteDeps deps) {
  // The three route lambdas share ownership of one Handlers. The dependencies inside include plain
  // references, so the logger, credentials, machine identity and HTTP client must outlive the
  // routes.
  auto h = std::make_shared<Handlers>(Handlers{std::move(deps)});
  router.post("/api/v1/integrations/:id/register-worker", [h](http::Request& r) { return h->registerWorker(r); });
  router.get("/api/v1/integrations/:id/worker", [h](http::Request& r) { return h->getIntegrationWorker(r); });
  router.del("/api/v1/integrations/:id/worker", [h](http::Request& r) { return h->unregisterWorker(r); });
}

}  // namespace livanto
