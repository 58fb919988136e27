/*
 * Serves the admin API for connections and the integrations built on them. A request body is bound
 * to a plain struct of texts, checked for length and content, turned into the registry's type and
 * written; the answer is rendered from that same object. Both kinds of delete go through
 * deleteIntegrationFully, so an integration's run, credentials and queue rows are dealt with
 * whichever route removes it. The handlers keep no state between requests beyond their
 * dependencies, and registerConnectionRoutes binds them to paths.
 */
#include "admin/connection_routes.h"

#include <memory>
#include <optional>

#include "admin/input_limits.h"
#include "base/logger.h"
#include "base/text.h"
#include "erp/connection_tester.h"

namespace livanto::admin {
namespace {

using nlohmann::json;

std::string rfc3339(SysTime t) { return formatRFC3339Local(t, 9); }

// Reads an optional text key; false when present with another JSON type.
bool textField(const json& body, const char* key, std::string& out) {
  // An absent or null key leaves `out` as it was. The callers pass fields of a fresh struct, so
  // such a key ends up as the empty string and cannot be told apart from "" later on.
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

struct ConnectionRequest {
  std::string name, type, host, database, username, password, apiURL, apiKey, imagePath, imageURL;
  // Wider than any valid port, so that a value such as 70000 reaches the range checks as sent and
  // is refused there, instead of wrapping into a valid port when narrowed.
  long long port = 0;
};

Result<ConnectionRequest> bindConnection(const http::Request& req) {
  auto body = req.bindJSON();
  if (!body) return fail(body.error());
  ConnectionRequest r;
  // The chain stops at the first key of a wrong type. The struct is then only partly filled, which
  // does no harm because it is dropped in favour of the error below.
  bool ok = textField(*body, "name", r.name) && textField(*body, "type", r.type) && textField(*body, "host", r.host) &&
            textField(*body, "database", r.database) && textField(*body, "username", r.username) &&
            textField(*body, "password", r.password) && textField(*body, "api_url", r.apiURL) &&
            textField(*body, "api_key", r.apiKey) && textField(*body, "norvix_image_path", r.imagePath) &&
            textField(*body, "norvix_image_url", r.imageURL);
  if (auto it = body->find("port"); ok && it != body->end() && !it->is_null()) {
    // Refuses 3306.0 and "3306" alike: the port has to be a JSON integer. An absent or null port
    // stays 0, which the later checks read as "not given".
    if (!it->is_number_integer()) return fail("port must be a whole number");
    r.port = it->get<long long>();
  }
  if (!ok) return fail("invalid field type");
  return r;
}

// The 400 answer naming the first field longer than it may be stored.
std::optional<http::Response> overLong(const ConnectionRequest& r) {
  using namespace http;
  // The check only refuses and never shortens, so what passes is stored as sent. The handlers run
  // it before they ask a registry anything.
  return overLongField({{"name", r.name, kMaxNameChars},
                        {"type", r.type, kMaxNameChars},
                        {"host", r.host, kMaxHostChars},
                        {"database", r.database, kMaxNameChars},
                        {"username", r.username, kMaxNameChars},
                        {"password", r.password, kMaxSecretChars},
                        {"api_url", r.apiURL, kMaxURLChars},
                        {"api_key", r.apiKey, kMaxSecretChars},
                        {"norvix_image_path", r.imagePath, kMaxURLChars},
                        {"norvix_image_url", r.imageURL, kMaxURLChars}});
}

Connection fromRequest(const ConnectionRequest& r) {
  Connection c;
  c.Name = r.name;
  c.Type = r.type;
  c.Host = r.host;
  // The range test comes before the cast, so the narrowing to int cannot change the value.
  // Anything outside 0 to 65535 becomes -1, which no real port equals; 0 passes through and means
  // that no port was given.
  c.Port = (r.port >= 0 && r.port <= 65535) ? static_cast<int>(r.port) : -1;
  c.Database = r.database;
  c.Username = r.username;
  c.Password = r.password;
  c.APIURL = r.apiURL;
  c.APIKey = r.apiKey;
  c.NorvixImagePath = r.imagePath;
  c.NorvixImageURL = r.imageURL;
  // Holds for a new connection. updateConnection starts from this function too and must put the
  // stored status back, or each edit would reset it to inactive.
  c.Status = "inactive";
  return c;
}

// What a stored connection must satisfy; the text of the 400 answer, or "".
std::string invalidConnection(const ConnectionRequest& r) {
  // Trimming serves the test alone: " Loja " passes and is stored with its blanks, while a name of
  // blanks only is refused.
  if (trimBlanks(r.name).empty()) return "name is required";
  if (r.type != "mysql" && r.type != "postgres" && r.type != "api")
    return "type must be \"mysql\", \"postgres\" or \"api\"";
  // A database connection needs a port, an API connection may go without. With port 0, "mysql" is
  // refused and "api" passes; with port 70000 or -1 both are refused.
  bool database = r.type != "api";
  if ((database || r.port != 0) && (r.port < 1 || r.port > 65535)) return "port must be between 1 and 65535";
  return "";
}

struct IntegrationRequest {
  std::string name, description, connectionID, database, serverURL;
};

Result<IntegrationRequest> bindIntegration(const http::Request& req) {
  auto body = req.bindJSON();
  if (!body) return fail(body.error());
  IntegrationRequest r;
  // As for connections, one key of a wrong type fails the whole body; missing keys pass as empty
  // texts and are left to the later checks.
  if (!(textField(*body, "name", r.name) && textField(*body, "description", r.description) &&
        textField(*body, "connection_id", r.connectionID) && textField(*body, "database", r.database) &&
        textField(*body, "server_url", r.serverURL)))
    return fail("invalid field type");
  return r;
}

std::optional<http::Response> overLong(const IntegrationRequest& r) {
  using namespace http;
  return overLongField({{"name", r.name, kMaxNameChars},
                        {"description", r.description, kMaxDescriptionChars},
                        {"connection_id", r.connectionID, kMaxNameChars},
                        {"database", r.database, kMaxNameChars},
                        {"server_url", r.serverURL, kMaxURLChars}});
}

bool blank(const std::string& s) { return trimBlanks(s).empty(); }

// The fields a create or change request sets.
void applyRequest(const IntegrationRequest& r, Integration& i) {
  // Sets these five fields even when they are empty, so a change request replaces the whole set:
  // leaving out "description" clears the stored one. Fields not named here, such as ID and Status,
  // keep what the caller put in them.
  i.Name = r.name;
  i.Description = r.description;
  i.ConnectionID = r.connectionID;
  i.Database = r.database;
  i.ServerURL = r.serverURL;
}

// A failed test is still a 200, since the request itself was carried out; a client has to read
// "success" and not the HTTP status.
http::Response testAnswer(const Result<>& r) {
  if (r) return http::Response::json(200, {{"success", true}, {"message", "Connection successful"}});
  return http::Response::json(200, {{"success", false}, {"message", r.error().message}});
}

}  // namespace

// Password and APIKey are left out on purpose of every answer built here, and updateConnection
// relies on that when it reads an empty secret as unchanged. Empty texts, a zero port and an unset
// LastSync drop their keys altogether, so a client must treat those as optional.
json connectionJSON(const Connection& c) {
  json j = {{"id", c.ID}, {"name", c.Name}, {"type", c.Type}};
  if (!c.Host.empty()) j["host"] = c.Host;
  if (c.Port != 0) j["port"] = c.Port;
  if (!c.Database.empty()) j["database"] = c.Database;
  if (!c.Username.empty()) j["username"] = c.Username;
  if (!c.APIURL.empty()) j["api_url"] = c.APIURL;
  j["status"] = c.Status;
  if (c.LastSync) j["last_sync"] = rfc3339(*c.LastSync);
  if (!c.NorvixImagePath.empty()) j["norvix_image_path"] = c.NorvixImagePath;
  if (!c.NorvixImageURL.empty()) j["norvix_image_url"] = c.NorvixImageURL;
  j["created_at"] = rfc3339(c.CreatedAt);
  j["updated_at"] = rfc3339(c.UpdatedAt);
  return j;
}

// Unlike connectionJSON, empty texts keep their keys here; "last_sync" alone is left out when
// unset.
json integrationJSON(const Integration& i) {
  json j = {{"id", i.ID},
            {"name", i.Name},
            {"description", i.Description},
            {"connection_id", i.ConnectionID},
            {"database", i.Database},
            {"server_url", i.ServerURL},
            {"status", i.Status}};
  if (i.LastSync) j["last_sync"] = rfc3339(*i.LastSync);
  j["created_at"] = rfc3339(i.CreatedAt);
  j["updated_at"] = rfc3339(i.UpdatedAt);
  return j;
}

Result<> deleteIntegrationFully(const ConnectionRoutesDeps& d, const std::string& id) {
  // The run is told to abort before its credentials and rows are removed. Each hook may be unset,
  // in which case its step is skipped.
  if (d.abortRun) d.abortRun(id);
  if (d.deleteCredentials) {
    // A failure to remove the credentials is logged and does not stop the deletion; the result the
    // caller sees is that of the row's deletion below.
    if (auto r = d.deleteCredentials(id); !r) d.logger.warn("[DeleteIntegration] Falha ao limpar credenciais: {}", r.error());
  }
  // The registry deletes the row in one transaction with the queue's rows.
  if (d.deleteWithQueue) return d.deleteWithQueue(id);
  return d.integrations.Delete(id);
}

namespace {

using http::Request;
using http::Response;

// The route handlers, one member each, over the registries and the delete hooks.
struct ConnectionHandlers {
  ConnectionRoutesDeps d;

  Response listConnections(Request&) {
    auto all = d.connections.GetAll();
    if (!all) {
      d.logger.error("[GetConnections] Erro: {}", all.error());
      return Response::error(500, all.error().message);
    }
    // Starts as an array so that an empty list is answered as [] and not as null.
    json out = json::array();
    for (const auto& c : *all) out.push_back(connectionJSON(c));
    return Response::json(200, out);
  }

  Response getConnection(Request& req) {
    auto c = d.connections.GetByID(req.param("id"));
    if (!c) {
      d.logger.error("[GetConnection] Erro: {}", c.error());
      return Response::error(404, "Connection not found");
    }
    return Response::json(200, connectionJSON(*c));
  }

  Response createConnection(Request& req) {
    auto r = bindConnection(req);
    if (!r) return Response::invalidBody();
    if (auto tooLong = overLong(*r)) return *tooLong;
    if (auto bad = invalidConnection(*r); !bad.empty()) return Response::error(400, bad);
    Connection c = fromRequest(*r);
    // fromRequest sets no ID and no timestamps, yet the log line and the 201 body read them from
    // `c` after this call, so Create has to fill them into its argument.
    if (auto w = d.connections.Create(c); !w) {
      d.logger.error("[CreateConnection] Error: {}", w.error());
      return Response::error(500, w.error().message);
    }
    d.logger.info("[CreateConnection] Criada: {}", c.ID);
    return Response::json(201, connectionJSON(c));
  }

  Response updateConnection(Request& req) {
    auto r = bindConnection(req);
    if (!r) return Response::invalidBody();
    if (auto tooLong = overLong(*r)) return *tooLong;
    // Read first because the stored row supplies what the body cannot: identity, status, history
    // and secrets. It also sets the order of answers: an unknown id gets 404 even when the fields
    // would earn a 400 from invalidConnection, whereas an overlong field is refused before the
    // lookup.
    auto stored = d.connections.GetByID(req.param("id"));
    if (!stored) {
      if (stored.error().is(kNotFound)) return Response::error(404, "Connection not found");
      d.logger.error("[UpdateConnection] Error: {}", stored.error());
      return Response::error(500, stored.error().message);
    }
    if (auto bad = invalidConnection(*r); !bad.empty()) return Response::error(400, bad);
    Connection c = fromRequest(*r);
    // These come from the stored row and never from the body, so a client cannot move an edit to
    // another row or set the status through this route.
    c.ID = stored->ID;
    c.Status = stored->Status;
    c.LastSync = stored->LastSync;
    c.CreatedAt = stored->CreatedAt;
    // The dashboard never receives the secrets, so an empty one means "unchanged".
    if (c.Password.empty()) c.Password = stored->Password;
    // It follows that this route can replace a secret but not blank it.
    if (c.APIKey.empty()) c.APIKey = stored->APIKey;
    if (auto w = d.connections.Update(c); !w) {
      // Reached when the row went away between the lookup above and this write.
      if (w.error().is(kNotFound)) return Response::error(404, "Connection not found");
      d.logger.error("[UpdateConnection] Error: {}", w.error());
      return Response::error(500, w.error().message);
    }
    d.logger.info("[UpdateConnection] Atualizada: {}", c.ID);
    return Response::json(200, connectionJSON(c));
  }

  Response deleteConnection(Request& req) {
    std::string id = req.param("id");
    auto owned = d.integrations.GetByConnection(id);
    // A failed lookup becomes the result itself, so the loop and the delete below are both
    // skipped: without the list of integrations the connection must stay.
    Result<> r = owned ? Result<>() : Result<>(fail(owned.error()));
    // Integrations go first, one by one, because removing the connection's row alone would not
    // abort their runs or clear their credentials. The loop stops at the first failure. If the
    // second of three fails, the first is already gone, the third is untouched and the connection
    // remains, so a repeated request can take up the rest.
    for (std::size_t k = 0; r && owned && k < owned->size(); ++k) r = deleteIntegrationFully(d, (*owned)[k].ID);
    if (r) r = d.connections.Delete(id);
    // The store's foreign key also took any integration made meanwhile.
    if (r) d.integrations.Recount();
    if (!r) {
      d.logger.error("[DeleteConnection] Error: {}", r.error());
      return Response::error(500, r.error().message);
    }
    d.logger.info("[DeleteConnection] Excluída: {}", id);
    return Response::noContent();
  }

  Response testConnectionData(Request& req) {
    auto r = bindConnection(req);
    if (!r) return Response::invalidBody();
    if (auto tooLong = overLong(*r)) return *tooLong;
    // Looser than invalidConnection: nothing is stored, so a name is not asked for and port 0 goes
    // on to the tester.
    if (r->port < 0 || r->port > 65535) return Response::error(400, "port must be between 1 and 65535");
    // Built from the body alone. An empty password is tested as empty here, not replaced by a
    // stored one as in updateConnection.
    Connection c = fromRequest(*r);
    auto t = ConnectionTester(d.connections).TestConnectionByConn(c);
    if (t) d.logger.info("[TestConnectionByData] Teste bem-sucedido para: {}", c.Name);
    else d.logger.error("[TestConnectionByData] Falha: {}", t.error());
    return testAnswer(t);
  }

  Response testStoredConnection(Request& req) {
    std::string id = req.param("id");
    auto t = ConnectionTester(d.connections).TestConnection(id);
    if (!t) d.logger.error("[TestConnection] Falha para {}: {}", id, t.error());
    // Any error the tester returns is passed on as a 200 with "success" false, not as a 404 or
    // 500.
    return testAnswer(t);
  }

  Response listIntegrations(Request&) {
    auto all = d.integrations.GetAll();
    if (!all) {
      d.logger.error("[GetIntegrations] Erro: {}", all.error());
      return Response::error(500, all.error().message);
    }
    json out = json::array();
    for (const auto& i : *all) out.push_back(integrationJSON(i));
    return Response::json(200, out);
  }

  Response getIntegration(Request& req) {
    auto i = d.integrations.GetByID(req.param("id"));
    if (!i) {
      d.logger.error("[GetIntegration] Erro: {}", i.error());
      return Response::error(404, "Integration not found");
    }
    return Response::json(200, integrationJSON(*i));
  }

  // The 400 answers a create or change is refused with before anything is written,
  // or nothing; `tag` names the route in the log.
  std::optional<Response> refusedIntegration(const IntegrationRequest& r, std::string_view tag) {
    if (blank(r.name)) return Response::error(400, "name is required");
    // Asked before the write so that a bad connection_id is answered as the client's mistake; an
    // error from the write itself, other than those the callers pick out, would come back as a
    // 500.
    if (!d.connections.GetByID(r.connectionID)) {
      d.logger.error("[{}] Conexão não encontrada: {}", tag, r.connectionID);
      return Response::error(400, "Connection not found");
    }
    return std::nullopt;
  }

  Response createIntegration(Request& req) {
    auto r = bindIntegration(req);
    if (!r) return Response::invalidBody();
    if (auto tooLong = overLong(*r)) return *tooLong;
    if (auto refused = refusedIntegration(*r, "CreateIntegration")) return *refused;
    Integration i;
    applyRequest(*r, i);
    if (auto w = d.integrations.Create(i); !w) {
      // The three values together must be unique: one connection and database may feed two
      // integrations with different server URLs, but not two with the same one. It is the client's
      // conflict, hence 409 and a warning in place of an error.
      if (w.error().is(kTrioInUse)) {
        d.logger.warn("[CreateIntegration] (connection_id={}, database={}, server_url={}) já em uso", i.ConnectionID,
                      i.Database, i.ServerURL);
        return Response::error(409,
                               "Já existe uma integração apontando para esse banco e servidor. Para o mesmo banco, use "
                               "um servidor diferente — ou edite a integração existente.");
      }
      d.logger.error("[CreateIntegration] Error: {}", w.error());
      return Response::error(500, w.error().message);
    }
    d.logger.info("[CreateIntegration] Criada: {}", i.ID);
    return Response::json(201, integrationJSON(i));
  }

  Response updateIntegration(Request& req) {
    auto r = bindIntegration(req);
    if (!r) return Response::invalidBody();
    if (auto tooLong = overLong(*r)) return *tooLong;
    auto stored = d.integrations.GetByID(req.param("id"));
    if (!stored) return Response::error(404, "Integration not found");
    if (auto refused = refusedIntegration(*r, "UpdateIntegration")) return *refused;
    // Starts from a copy of the stored row, so ID, status, last sync and creation time survive;
    // applyRequest then overwrites just what the request may set.
    Integration i = *stored;
    applyRequest(*r, i);
    if (auto w = d.integrations.Update(i); !w) {
      if (w.error().is(kTrioInUse)) {
        d.logger.warn("[UpdateIntegration] (connection_id={}, database={}, server_url={}) já em uso por outra integração",
                      i.ConnectionID, i.Database, i.ServerURL);
        return Response::error(409,
                               "Já existe outra integração apontando para esse banco e servidor. Para o mesmo banco, "
                               "use um servidor diferente.");
      }
      // The row was there at the lookup above, so this covers a deletion in between.
      if (w.error().is(kNotFound)) return Response::error(404, "Integration not found");
      d.logger.error("[UpdateIntegration] Error: {}", w.error());
      return Response::error(500, w.error().message);
    }
    d.logger.info("[UpdateIntegration] Atualizada: {}", i.ID);
    return Response::json(200, integrationJSON(i));
  }

  Response deleteIntegration(Request& req) {
    std::string id = req.param("id");
    // A failed credential cleanup does not show up here, since it is only logged; an error means
    // that the row's deletion failed.
    if (auto r = deleteIntegrationFully(d, id); !r) {
      d.logger.error("[DeleteIntegration] Error: {}", r.error());
      return Response::error(500, r.error().message);
    }
    d.logger.info("[DeleteIntegration] Excluída e purgada: {}", id);
    return Response::noContent();
  }
};

}  // namespace

void registerConnectionRoutes(http::Router& router, ConnectionRoutesDeps deps) {
  // Shared by the closures below: each holds its own pointer, so the handlers live as long as the
  // router keeps any of the routes, well past the end of this function.
  auto h = std::make_shared<ConnectionHandlers>(ConnectionHandlers{std::move(deps)});
  auto to = [h](Response (ConnectionHandlers::*member)(Request&)) {
    return [h, member](Request& req) { return ((*h).*member)(req); };
  };
  router.get("/api/v1/connections", to(&ConnectionHandlers::listConnections));
  router.get("/api/v1/connections/:id", to(&ConnectionHandlers::getConnection));
  router.post("/api/v1/connections", to(&ConnectionHandlers::createConnection));
  router.put("/api/v1/connections/:id", to(&ConnectionHandlers::updateConnection));
  router.del("/api/v1/connections/:id", to(&ConnectionHandlers::deleteConnection));
  // Does not clash with the next route: this path has one segment after "connections", the other
  // has two, and no POST is registered on "/connections/:id".
  router.post("/api/v1/connections/test", to(&ConnectionHandlers::testConnectionData));
  router.post("/api/v1/connections/:id/test", to(&ConnectionHandlers::testStoredConnection));
  router.get("/api/v1/integrations", to(&ConnectionHandlers::listIntegrations));
  router.get("/api/v1/integrations/:id", to(&ConnectionHandlers::getIntegration));
  router.post("/api/v1/integrations", to(&ConnectionHandlers::createIntegration));
  router.put("/api/v1/integrations/:id", to(&ConnectionHandlers::updateIntegration));
  router.del("/api/v1/integrations/:id", to(&ConnectionHandlers::deleteIntegration));
}

}  // namespace livanto::admin
