// The route table and the request helpers handlers rely on, without a socket.
#include <gtest/gtest.h>

#include "admin/http.h"

namespace livanto::http {
namespace {

// Exercises route matching, the router's own error answers and the binding of bodies, queries and
// headers on requests built in memory. The sample handlers echo their route name and parameters as
// JSON, so a test can tell from the response which route was chosen and what it was given. Binding
// is tested on the request alone, with no router involved. Most tests are tables of cases, and a
// case adds input and expected outcome without new code.
Request req(std::string method, std::string path) {
  Request r;
  r.method = std::move(method);
  // Copies, because the next line moves the same string away; in the other order the path would be
  // left unspecified.
  r.path = path;
  r.target = std::move(path);
  return r;
}

// A table with deliberate overlaps, where one path fits several patterns or fits under one method
// but not another.
Router sampleRoutes() {
  Router r;
  auto tag = [](std::string name) {
    // Captures the name by value, since the handler outlives the call that made it.
    return [name](Request& q) {
      nlohmann::json params = nlohmann::json::object();
      for (auto& [k, v] : q.params) params[k] = v;
      return Response::json(200, {{"route", name}, {"params", params}});
    };
  };
  r.get("/api/v1/connections/:id", tag("getConnection"));
  r.post("/api/v1/connections/test", tag("testConnectionByData"));
  r.post("/api/v1/connections/:id/test", tag("testConnection"));
  // Registered before the two more specific sync routes on purpose: a router that took the first
  // match would send /sync/runs/logs here, with runs as the profile id.
  r.get("/api/v1/sync/:profileId/logs", tag("getSyncLogs"));
  r.get("/api/v1/sync/runs/:syncId", tag("getRunDetails"));
  r.get("/api/v1/sync/logs", tag("getAllRecentSyncLogs"));
  r.del("/api/v1/sync-log/:integrationId/:entityType/:entityId", tag("retrySyncLog"));
  r.get("/api/v1/health", tag("health"));
  return r;
}

// At the first segment where two patterns differ, the fixed one wins: /sync/runs/logs goes to
// runs/:syncId and not to :profileId/logs. The choice is made within one method, so GET
// /connections/test falls to :id although a fixed POST route exists.
TEST(Router, FixedSegmentsWinOverParametersAndMethodsAreSeparate) {
  Router r = sampleRoutes();
  struct Case {
    std::string method, path, route;
    nlohmann::json params;
  } cases[] = {
      {"GET", "/api/v1/sync/runs/logs", "getRunDetails", {{"syncId", "logs"}}},
      {"GET", "/api/v1/sync/logs", "getAllRecentSyncLogs", nlohmann::json::object()},
      {"GET", "/api/v1/sync/p1/logs", "getSyncLogs", {{"profileId", "p1"}}},
      {"POST", "/api/v1/connections/test", "testConnectionByData", nlohmann::json::object()},
      {"GET", "/api/v1/connections/test", "getConnection", {{"id", "test"}}},
      {"POST", "/api/v1/connections/abc/test", "testConnection", {{"id", "abc"}}},
      {"DELETE", "/api/v1/sync-log/i1/sale/42", "retrySyncLog",
       {{"integrationId", "i1"}, {"entityType", "sale"}, {"entityId", "42"}}},
      {"GET", "/api/v1/connections/a%20b", "getConnection", {{"id", "a b"}}},
      {"GET", "/api/v1/connections/a%2Fb", "getConnection", {{"id", "a/b"}}},
      {"GET", "/api/v1/connections/a%2520b", "getConnection", {{"id", "a%20b"}}},
  };
  // The last three cases pin the decoding: the path is split before it is decoded, so a%2Fb stays
  // one segment, and it is decoded once, so a%2520b gives a%20b and not a space.
  for (auto& c : cases) {
    Request q = req(c.method, c.path);
    Response res = r.dispatch(q);
    ASSERT_EQ(res.status, 200) << c.method << " " << c.path;
    auto body = nlohmann::json::parse(res.body);
    EXPECT_EQ(body["route"], c.route) << c.path;
    EXPECT_EQ(body["params"], c.params) << c.path;
  }
}

// A path that some route matches under another method gets 405; a path that no route matches gets
// 404.
TEST(Router, FrameworkAnswersForUnknownPathsAndWrongMethods) {
  Router r = sampleRoutes();
  struct Case {
    std::string method, path;
    int status;
    std::string message;
  } cases[] = {
      {"GET", "/api/v1/nothing", 404, "Not Found"},
      {"GET", "/api/v1/connections", 404, "Not Found"},
      {"PUT", "/api/v1/health", 405, "Method Not Allowed"},
      // Other spellings of a route's path do not reach it.
      {"GET", "//api/v1/health", 404, "Not Found"},
      {"GET", "/api//v1/health", 404, "Not Found"},
      {"GET", "/api/v1/health/", 404, "Not Found"},
      {"GET", "api/v1/health", 404, "Not Found"},
      {"DELETE", "/api/v1/connections/test", 405, "Method Not Allowed"},
  };
  for (auto& c : cases) {
    Request q = req(c.method, c.path);
    Response res = r.dispatch(q);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(nlohmann::json::parse(res.body), (nlohmann::json{{"message", c.message}}));
    // Compares the start only, so a charset may follow, and asks for the header in lower case.
    EXPECT_EQ(res.header("content-type").rfind("application/json", 0), 0u);
  }
  // Takes no method: it tells whether the path is known at all.
  EXPECT_TRUE(r.matchesPath("/api/v1/health"));
  EXPECT_FALSE(r.matchesPath("/api/v1/nothing"));
}

struct Payload {
  std::string name;
  int port = 0;
};
// The JSON library finds this by argument lookup when a body is bound. Absent keys keep their
// defaults and extra keys are ignored, while get_to throws on a wrong type. An array would pass
// through here unnoticed, as contains() is false for it, so the binding has to refuse it.
void from_json(const nlohmann::json& j, Payload& p) {
  if (j.contains("name")) j.at("name").get_to(p.name);
  if (j.contains("port")) j.at("port").get_to(p.port);
}

// An empty body needs no content type, but a body with content must be declared as JSON. A charset
// parameter is accepted; application/jsonx shows that comparing the prefix is not enough.
TEST(RequestBinding, BodiesBindOrAreRefused) {
  struct Case {
    std::string contentType, body;
    bool ok;
    std::string name;
  } cases[] = {
      {"application/json", R"({"name":"ERP","port":3306,"extra":true})", true, "ERP"},
      {"application/json; charset=UTF-8", R"({"name":"x"})", true, "x"},
      {"", "", true, ""},                          // empty body: all fields empty
      {"application/json", "null", true, ""},
      {"application/json", R"({"name":)", false, ""},  // malformed
      {"application/json", R"(["a"])", false, ""},     // not an object
      {"application/json", R"({"port":"3306"})", false, ""},  // wrong JSON type
      {"text/plain", R"({"name":"x"})", false, ""},
      {"", R"({"name":"x"})", false, ""},              // not declared as JSON
      {"application/jsonx", R"({"name":"x"})", false, ""},
  };
  for (auto& c : cases) {
    Request q = req("POST", "/x");
    // An empty content type means no header at all, not a header with an empty value.
    if (!c.contentType.empty()) q.headers["Content-Type"] = c.contentType;
    q.body = c.body;
    auto p = q.bind<Payload>();
    EXPECT_EQ(p.has_value(), c.ok) << c.contentType << " " << c.body;
    if (p) {
      EXPECT_EQ(p->name, c.name);
    }
  }
  EXPECT_EQ(Response::invalidBody().status, 400);
  EXPECT_EQ(Response::invalidBody().body, R"({"error":"Invalid request body"})");
}

// A body nested past 64 levels or holding a number no double holds is refused
// like malformed JSON, with a message that names what is wrong; the deepest
// body the size cap lets in (16 MiB of brackets) costs no stack.
TEST(RequestBinding, BodiesPastTheReaderLimitsAreRefusedNamingThem) {
  // The enclosing object is a level too: 63 brackets make 64 levels and pass, 64 make 65 and are
  // refused. With 8 MiB - 8 brackets on each side the body has 16,777,209 bytes, 7 below 16 MiB.
  const auto deep = [](std::size_t levels, std::string_view inside) {
    return "{\"name\":" + std::string(levels, '[') + std::string(inside) + std::string(levels, ']') + "}";
  };
  struct Case {
    std::string body, error;
  } cases[] = {
      {deep(63, "1"), ""},
      {deep(64, "1"), "invalid JSON: nesting deeper than 64 levels"},
      {deep(8 * 1024 * 1024 - 8, ""), "invalid JSON: nesting deeper than 64 levels"},
      {R"({"name":"x","port":1e999})", "invalid JSON: number overflow parsing '1e999'"},
      {"{\"name\":\"\xC3\"}", "invalid JSON: invalid string: ill-formed UTF-8 byte"},
  };
  for (auto& c : cases) {
    Request q = req("POST", "/x");
    q.headers["Content-Type"] = "application/json";
    q.body = c.body;
    auto j = q.bindJSON();
    if (c.error.empty()) {
      EXPECT_TRUE(j) << j.error().message;
    } else {
      // Prints the first 40 bytes only, as one of the bodies is nearly 16 MiB long.
      ASSERT_FALSE(j) << c.body.substr(0, 40);
      EXPECT_EQ(j.error().message, c.error);
    }
  }
}

TEST(RequestBinding, QueryAndHeaders) {
  // A repeated key keeps both values, a plus sign reads as a space, and a key without an equals
  // sign is still present.
  auto q = parseQuery("a=1&b=x+y&c=%2Fz&a=2&flag");
  EXPECT_EQ(q.count("a"), 2u);
  EXPECT_EQ(q.find("b")->second, "x y");
  EXPECT_EQ(q.find("c")->second, "/z");
  EXPECT_EQ(q.count("flag"), 1u);
  Request r;
  r.headers["X-Local-Token"] = "t";
  // Header names are found whatever their case.
  EXPECT_EQ(r.header("x-local-token"), "t");
}

}  // namespace
}  // namespace livanto::http
