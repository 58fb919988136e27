/*
 * Holds the request and response helpers and the router that joins them. Router::add builds a tree
 * with one level per path segment; dispatch walks it through find, which fills the request's
 * params and yields the handler, and falls back to 405, a per-method fallback or 404. Patterns and
 * request paths are cut by the same segments function, so both follow one rule on slashes. Adding
 * routes changes the tree without a lock, so it belongs before requests are served.
 */
#include "admin/http.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <stdexcept>

#include "base/json_read.h"
#include "base/json_text.h"

namespace livanto::http {

// An ordering, not an equality: two names are equal when neither sorts before the other, which is
// how the header functions below use it.
bool CaseLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

std::string Request::header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? std::string() : it->second;
}

std::string Request::queryParam(std::string_view name) const {
  auto it = query.find(std::string(name));
  return it == query.end() ? std::string() : it->second;
}

bool Request::hasQuery(std::string_view name) const { return query.count(std::string(name)) > 0; }

std::string Request::param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string() : it->second;
}

Result<nlohmann::json> Request::bindJSON() const {
  // An empty body binds as {} before the content type is looked at, so a request without a body
  // needs no Content-Type. A JSON null also gives {}; an array or a bare value fails.
  if (body.empty()) return nlohmann::json::object();
  std::string ct = header("Content-Type");
  std::string lower = ct.substr(0, ct.find(';'));
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  while (!lower.empty() && lower.back() == ' ') lower.pop_back();
  if (lower != "application/json") return fail(Error("unsupported content type: " + ct));
  auto read = readJson(body);
  if (!read) return fail(Error("invalid JSON: " + read.error().message));
  nlohmann::json& j = *read;
  if (j.is_null()) return nlohmann::json::object();
  if (!j.is_object()) return fail(Error(std::string("cannot bind a JSON ") + j.type_name() + " to a record"));
  return std::move(j);
}

Response Response::json(int status, const nlohmann::json& body) {
  return text(status, toJsonText(body), "application/json; charset=utf-8");
}

Response Response::orderedJson(int status, const nlohmann::ordered_json& body) {
  return text(status, toJsonText(body), "application/json; charset=utf-8");
}

Response Response::text(int status, std::string body, std::string contentType) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(contentType));
  return r;
}

Response Response::noContent() {
  Response r;
  r.status = 204;
  return r;
}

Response Response::error(int status, std::string_view message) {
  return json(status, nlohmann::json{{"error", std::string(message)}});
}

Response Response::invalidBody() { return error(400, "Invalid request body"); }

Response Response::message(int status, std::string_view text) {
  return json(status, nlohmann::json{{"message", std::string(text)}});
}

Response Response::streamed(std::string contentType, std::shared_ptr<StreamSource> source) {
  Response r;
  r.headers.emplace_back("Content-Type", std::move(contentType));
  r.stream = std::move(source);
  return r;
}

// Replaces the first header of that name in any letter case, keeping its old spelling, so "etag"
// after "ETag" does not add a second one.
void Response::setHeader(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (!CaseLess{}(k, name) && !CaseLess{}(name, k)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (!CaseLess{}(k, name) && !CaseLess{}(name, k)) return v;
  return {};
}

// One position in the tree of routes. A node without handlers is only a prefix of longer routes
// and does not count as an existing path.
struct Router::Node {
  std::map<std::string, std::shared_ptr<Node>> fixed;
  std::shared_ptr<Node> param;
  std::string paramName;
  std::map<std::string, Handler> handlers;  // by method
};

namespace {

// "/a/b" -> {"a", "b"}; "/" -> {}. A path with an empty segment ("//a", "/a/",
// "/a//b") or without the leading "/" has no segments that can match a route:
// such spellings must not reach a route under another shape than the one the
// middleware checked.
std::optional<std::vector<std::string_view>> segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return std::nullopt;
  if (path == "/") return out;
  std::size_t i = 1;
  while (true) {
    std::size_t j = path.find('/', i);
    std::string_view seg = path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (seg.empty()) return std::nullopt;
    out.push_back(seg);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

}  // namespace

void Router::add(std::string method, std::string_view pattern, Handler h) {
  if (!root_) root_ = std::make_shared<Node>();
  Node* n = root_.get();
  auto segs = segments(pattern);
  if (!segs) throw std::invalid_argument("route pattern must be /seg/seg...: " + std::string(pattern));
  for (auto seg : *segs) {
    if (!seg.empty() && seg[0] == ':') {
      // A node has one parameter child, named by the first pattern that reaches it. After
      // "/c/:id", adding "/c/:key/x" still stores the value under "id".
      if (!n->param) {
        n->param = std::make_shared<Node>();
        n->param->paramName = std::string(seg.substr(1));
      }
      n = n->param.get();
    } else {
      auto& child = n->fixed[std::string(seg)];
      if (!child) child = std::make_shared<Node>();
      n = child.get();
    }
  }
  // Adding the same method and pattern again replaces the earlier handler.
  n->handlers[method] = std::move(h);
}

bool Router::find(const std::string& method, std::string_view path, Request* req, const Handler** out,
                  bool* pathSeen) const {
  *out = nullptr;
  *pathSeen = false;
  if (!root_) return false;
  auto parsed = segments(path);
  if (!parsed) return false;
  const auto& segs = *parsed;
  std::map<std::string, std::string> params;
  // Depth-first: a fixed segment before the parameter; `seen` records whether the
  // path exists under any method so that 405 can be told from 404.
  struct Walker {
    const std::string& method;
    std::map<std::string, std::string>& params;
    bool& seen;
    const std::vector<std::string_view>& segs;
    const Handler* go(const Node* n, std::size_t i) {
      if (i == segs.size()) {
        if (n->handlers.empty()) return nullptr;
        seen = true;
        auto it = n->handlers.find(method);
        if (it == n->handlers.end() && method == "HEAD") it = n->handlers.find("GET");
        return it == n->handlers.end() ? nullptr : &it->second;
      }
      auto f = n->fixed.find(std::string(segs[i]));
      if (f != n->fixed.end()) {
        // A fixed branch that yields no handler is not final. With POST /c/test and GET /c/:id, a
        // GET of /c/test finds no GET under "test", then reaches the second route with id "test".
        if (auto* h = go(f->second.get(), i + 1)) return h;
      }
      if (n->param) {
        auto& slot = params[n->param->paramName];
        std::string saved = slot;
        // Decoded only after the split: "/c/a%2Fb" stays two segments and the value is "a/b".
        // Fixed segments are compared undecoded, so "/%63" does not match "/c".
        slot = percentDecode(segs[i], false);
        if (auto* h = go(n->param.get(), i + 1)) return h;
        // Puts back the value an outer segment of the same name had set, before the walk backs out
        // of this branch.
        slot = saved;
      }
      return nullptr;
    }
  } w{method, params, *pathSeen, segs};
  *out = w.go(root_.get(), 0);
  if (*out && req) req->params = std::move(params);
  return *out != nullptr;
}

Response Router::dispatch(Request& req) const {
  const Handler* h = nullptr;
  bool seen = false;
  if (find(req.method, req.rawPath.empty() ? req.path : req.rawPath, &req, &h, &seen)) return (*h)(req);
  // Tested before the fallbacks: a GET of a path that has only a POST route gets 405, not the
  // fallback's answer.
  if (seen) return Response::message(405, "Method Not Allowed");
  if (auto f = fallbacks_.find(req.method); f != fallbacks_.end()) return f->second(req);
  return Response::message(404, "Not Found");
}

void Router::fallback(std::string method, Handler h) { fallbacks_[std::move(method)] = std::move(h); }

bool Router::matchesPath(std::string_view path) const {
  const Handler* h = nullptr;
  bool seen = false;
  // "\x01" stands for a method no route uses, so the walk finds no handler but still sets `seen`
  // when a node with handlers matches. No route may be added under it.
  find("\x01", path, nullptr, &h, &seen);
  return seen;
}

std::string percentDecode(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Both digits are checked first, so stoi cannot throw; a broken escape such as "%4" or "%zz"
    // stays as it is. Output is not decoded again: "%2541" gives "%41".
    if (c == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::multimap<std::string, std::string> parseQuery(std::string_view q) {
  std::multimap<std::string, std::string> out;
  std::size_t i = 0;
  while (i <= q.size() && !q.empty()) {
    std::size_t j = q.find('&', i);
    if (j == std::string_view::npos) j = q.size();
    auto part = q.substr(i, j - i);
    if (!part.empty()) {
      // Split at the first "=" and only then decoded, so an encoded "&" or "=" stays inside its
      // value. "a=1&&b&c=x=y" gives a "1", b "" and c "x=y".
      auto eq = part.find('=');
      if (eq == std::string_view::npos) out.emplace(percentDecode(part, true), "");
      else out.emplace(percentDecode(part.substr(0, eq), true), percentDecode(part.substr(eq + 1), true));
    }
    if (j == q.size()) break;
    i = j + 1;
  }
  return out;
}

}  // namespace livanto::http
