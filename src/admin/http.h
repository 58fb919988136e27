#pragma once
// Plain request/response types of the admin API and its route table. Handlers see
// only these types; Boost.Beast stays inside the listener's own files and the
// WebSocket hub, so a handler can be tested by calling Router::dispatch directly.
//
// Route patterns are per method, segments separated by "/", ":name" a parameter;
// at each segment a fixed segment wins over a parameter. dispatch() answers 404
// {"message":"Not Found"} when no pattern matches the path and 405
// {"message":"Method Not Allowed"} when the path matches only under other methods.
// A path with an empty segment ("//x", "/x/", "/x//y") matches no route, so no
// other spelling of a path reaches a route the middleware judged under another.
//
// Two kinds of answer leave the plain request/response shape, for the live feeds:
// a streamed body (server-sent events) and a hand-over of the connection to
// another protocol (WebSocket). Both are still answers of a route, so they pass
// the same middleware (token, host and origin checks) as any other request.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace livanto::http {

struct CaseLess {
  bool operator()(std::string_view a, std::string_view b) const;
};

struct Request {
  std::string method;                              // "GET", "POST", ...
  std::string target;                              // path and query as received
  std::string path;                                // decoded path without the query
  // The path as received, still percent-encoded. The router splits this one and
  // decodes each parameter once, so an encoded "/" stays inside its segment.
  // Requests built by hand in tests may leave it empty: then `path` is used.
  std::string rawPath;
  std::multimap<std::string, std::string> query;   // decoded query parameters
  std::map<std::string, std::string, CaseLess> headers;
  std::string body;
  std::map<std::string, std::string> params;       // ":name" values of the matched route
  std::string remoteAddr;
  // The client asks to switch to the WebSocket protocol (a GET of HTTP/1.1 with
  // "Connection: upgrade" and "Upgrade: websocket"). The listener decides it as it
  // reads the request, before any middleware or route runs; only such a request
  // may be answered with an Upgrade.
  bool upgrade = false;

  std::string header(std::string_view name) const;
  std::string queryParam(std::string_view name) const;  // first value or ""
  bool hasQuery(std::string_view name) const;
  std::string param(std::string_view name) const;
  // The body as a JSON object for a route's request record. An empty body (or
  // JSON null) is an empty object. Fails when a non-empty body is not declared as
  // application/json, is not valid JSON within the limits of base/json_read.h
  // (64 levels of nesting), or is not an object; handlers answer
  // that with invalidBody() (or their own text).
  Result<nlohmann::json> bindJSON() const;
  // bindJSON() read into T through its from_json; a value of the wrong JSON type
  // fails like malformed JSON. Keys T does not know are ignored by from_json.
  template <class T>
  Result<T> bind() const;
};

// A streamed body (server-sent events) that needs no thread of its own. The
// listener calls it on the connection's I/O strand, one call at a time, and never
// after finish(); no call may block. next() is asked once the headers are out,
// whenever the bytes before have been written and after each wake; tick() every
// tickPeriod(), for a keep-alive.
class StreamSource {
 public:
  virtual ~StreamSource() = default;
  // The headers are out. `wake` asks for next() again; it may be called from any
  // thread at any time, also after the stream ended (it then does nothing).
  virtual void start(std::function<void()> wake) = 0;
  // The bytes to send now, "" when there is nothing yet, nullopt to end the body.
  virtual std::optional<std::string> next() = 0;
  // The bytes to send at a tick ("" for none).
  virtual std::string tick() = 0;
  virtual std::chrono::milliseconds tickPeriod() const = 0;
  // The stream is over: the source ended it, the client went, a write failed or
  // stayed unfinished for a whole tick period, or the listener shut down. Release
  // what the stream holds. Also called when start() never ran.
  virtual void finish() = 0;
};

// Takes over a connection for another protocol; defined by the listener
// (admin/http_server.h), which is the only code that sees sockets.
class Upgrade;

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the headers go out with chunked transfer encoding and `stream`
  // produces the body; `body` is ignored and the connection closes afterwards.
  std::shared_ptr<StreamSource> stream;
  // When set, the listener hands the connection to it instead of answering.
  std::shared_ptr<Upgrade> upgrade;

  static Response json(int status, const nlohmann::json& body);
  // The keys in the order they were inserted, for answers whose key order is fixed.
  static Response orderedJson(int status, const nlohmann::ordered_json& body);
  static Response text(int status, std::string body, std::string contentType = "text/plain; charset=utf-8");
  static Response noContent();
  // {"error": message}
  static Response error(int status, std::string_view message);
  // 400 {"error":"Invalid request body"}: the answer to a body bind() refused.
  static Response invalidBody();
  // The framework's own answers: {"message": text}.
  static Response message(int status, std::string_view text);
  static Response streamed(std::string contentType, std::shared_ptr<StreamSource> source);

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

  // The catch-all after the table: answers requests of `method` whose path no
  // route matches under any method (a path known under other methods still gets
  // 405). One per method; a later call replaces it.
  void fallback(std::string method, Handler h);

  // Finds the handler, fills req.params and runs it; the fallback, then 404/405 as above.
  Response dispatch(Request& req) const;
  // True when some route matches the path under any method.
  bool matchesPath(std::string_view path) const;

 private:
  struct Node;
  bool find(const std::string& method, std::string_view path, Request* req, const Handler** out, bool* pathSeen) const;
  std::shared_ptr<Node> root_;
  std::map<std::string, Handler> fallbacks_;
};

template <class T>
Result<T> Request::bind() const {
  auto j = bindJSON();
  if (!j) return fail(j.error());
  try {
    return j->template get<T>();
  } catch (const std::exception& e) {
    return fail(Error(e.what()));
  }
}

// Splits "a=b&c=d" with percent-decoding ("+" as a blank).
std::multimap<std::string, std::string> parseQuery(std::string_view q);
std::string percentDecode(std::string_view s, bool plusAsSpace);

}  // namespace livanto::http
