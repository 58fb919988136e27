#pragma once
// Plain request/response types of the admin API and its route table. Handlers see
// only these types; Boost.Beast stays inside the listener (http_server.cpp), so a
// handler can be tested by calling Router::dispatch directly.
//
// Route patterns are per method, segments separated by "/", ":name" a parameter;
// at each segment a fixed segment wins over a parameter. dispatch() answers 404
// {"message":"Not Found"} when no pattern matches the path and 405
// {"message":"Method Not Allowed"} when the path matches only under other methods.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/error.h"

namespace livanto::http {

struct CaseLess {
  bool operator()(std::string_view a, std::string_view b) const;
};

struct Request {
  std::string method;                              // "GET", "POST", ...
  std::string target;                              // path and query as received
  std::string path;                                // decoded path without the query
  std::multimap<std::string, std::string> query;   // decoded query parameters
  std::map<std::string, std::string, CaseLess> headers;
  std::string body;
  std::map<std::string, std::string> params;       // ":name" values of the matched route
  std::string remoteAddr;

  std::string header(std::string_view name) const;
  std::string queryParam(std::string_view name) const;  // first value or ""
  bool hasQuery(std::string_view name) const;
  std::string param(std::string_view name) const;
  // The body as JSON. Fails (message suitable for a 400 {"error": ...}) when the
  // content type is present and not JSON, or the body is not valid JSON.
  Result<nlohmann::json> bindJSON() const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  static Response json(int status, const nlohmann::json& body);
  static Response text(int status, std::string body, std::string contentType = "text/plain; charset=utf-8");
  static Response noContent();
  // {"error": message}
  static Response error(int status, std::string_view message);

  void setHeader(std::string name, std::string value);
  std::string header(std::string_view name) const;
};

using Handler = std::function<Response(Request&)>;

class Router {
 public:
  void add(std::string method, std::string_view pattern, Handler h);
  void get(std::string_view p, Handler h) { add("GET", p, std::move(h)); }
  void post(std::string_view p, Handler h) { add("POST", p, std::move(h)); }
  void put(std::string_view p, Handler h) { add("PUT", p, std::move(h)); }
  void patch(std::string_view p, Handler h) { add("PATCH", p, std::move(h)); }
  void del(std::string_view p, Handler h) { add("DELETE", p, std::move(h)); }

  // Finds the handler, fills req.params and runs it; 404/405 as above.
  Response dispatch(Request& req) const;
  // True when some route matches the path under any method.
  bool matchesPath(std::string_view path) const;

 private:
  struct Node;
  bool find(const std::string& method, std::string_view path, Request* req, const Handler** out, bool* pathSeen) const;
  std::shared_ptr<Node> root_;
};

// Splits "a=b&c=d" with percent-decoding ("+" as a blank).
std::multimap<std::string, std::string> parseQuery(std::string_view q);
std::string percentDecode(std::string_view s, bool plusAsSpace);

}  // namespace livanto::http
