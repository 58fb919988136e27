/*
 * Decides which requests reach the admin handlers and wraps their answers. A Pipeline calls its
 * steps in the order they were added; a step either answers itself or calls `next`, and may change
 * the answer on its way back. Host, origin and token are checked in that order, with Recovery
 * around everything and the request log closest to the handler. The parsing and matching helpers
 * work on plain text and keep no state, while the loggers the steps refer to must outlive the
 * pipeline.
 */
#include "admin/middleware.h"

#include <arpa/inet.h>

#include <cctype>
#include <ostream>

#include <fmt/format.h>

#include "host/config.h"
#include "base/logger.h"
#include "base/text.h"
#include "base/time_util.h"
#include "platform/sockets.h"

namespace livanto::http {

namespace {

// '?' stands for exactly one byte and '*' for any run, even an empty one; the whole text must
// match.
bool globMatch(std::string_view pat, std::string_view s) {
  // Iterative wildcard match with backtracking to the last '*'.
  std::size_t p = 0, i = 0, star = std::string_view::npos, mark = 0;
  while (i < s.size()) {
    if (p < pat.size() && (pat[p] == '?' || pat[p] == s[i])) {
      ++p;
      ++i;
    } else if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = i;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last '*' takes one more byte and matching resumes after it. For "a*bc"
      // against "abbc", the 'c' fails on the second 'b', the star then covers the first 'b', and
      // "bc" fits the rest.
      p = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

bool isStateChanging(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE"; }

bool isDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A DNS host name: dot-separated labels of letters, digits and hyphens, none empty
// or longer than 63, at most 253 in all, the last not all digits (that would be a
// number form of an address, "127.1", which only an IP literal may spell).
bool isHostName(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  std::string_view last;
  std::size_t i = 0;
  while (true) {
    std::size_t j = h.find('.', i);
    std::string_view label = h.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (label.empty() || label.size() > 63) return false;
    for (unsigned char c : label)
      if (!std::isalnum(c) && c != '-') return false;
    last = label;
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return !isDigits(last);
}

}  // namespace

// Splits "host[:port]" and brings the host to one comparable spelling. A missing port and a bare
// trailing colon both leave `port` unset here; a malformed value gives nullopt.
std::optional<Authority> parseAuthority(std::string_view value) {
  Authority a;
  std::string_view rest;
  if (!value.empty() && value.front() == '[') {
    auto close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string v6(value.substr(1, close - 1));
    unsigned char buf[16];
    if (inet_pton(AF_INET6, v6.c_str(), buf) != 1) return std::nullopt;  // zone ids included
    char text[INET6_ADDRSTRLEN];
    // "[0:0:0:0:0:0:0:1]" and "[::1]" both become "::1", without brackets.
    a.host = inet_ntop(AF_INET6, buf, text, sizeof text);  // one spelling per address
    a.ipv6 = true;
    rest = value.substr(close + 1);
  } else {
    auto colon = value.find(':');
    std::string_view host = value.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
    const std::string h(host);
    unsigned char buf[4];
    // Only the four-part dotted form passes as an IPv4 address; anything else must be a host name.
    // An unbracketed "::1" is cut at its first colon, leaves an empty host and is refused.
    if (inet_pton(AF_INET, h.c_str(), buf) != 1) {
      // One trailing dot is the absolute spelling of the same name.
      std::string_view name = host;
      // "panel.lan." compares as "panel.lan"; a second trailing dot would leave an empty label and
      // be refused.
      if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
      if (!isHostName(name)) return std::nullopt;
      host = name;
    }
    a.host = asciiLower(host);
  }
  if (!rest.empty()) {
    if (rest.front() != ':') return std::nullopt;
    const std::string_view port = rest.substr(1);
    if (!port.empty()) {
      // Digits and length are tested first, so stoi can neither throw nor overflow; "70000" gets
      // that far and fails the range.
      if (!isDigits(port) || port.size() > 5 || std::stoi(std::string(port)) > 65535) return std::nullopt;
      a.port = std::string(port);
    }
  }
  return a;
}

Response Pipeline::run(Request& req, const Handler& last) const { return step(req, 0, last); }

// Runs step `i`, handing it a `next` that runs the rest; past the last step the handler is called.
// `next` refers to `last` and to this pipeline, so a step must not keep it beyond its own call.
Response Pipeline::step(Request& req, std::size_t i, const Handler& last) const {
  if (i == steps_.size()) return last(req);
  Next next = [this, i, &last](Request& r) { return step(r, i + 1, last); };
  return steps_[i](req, next);
}

std::vector<std::string> AllowedOrigins(const Config& cfg) {
  std::vector<std::string> out = {"http://127.0.0.1", "http://localhost", "http://127.0.0.1:" + cfg.Port,
                                  "http://localhost:" + cfg.Port};
  std::string dev(trimBlanks(cfg.DevFrontendPort));
  if (dev.empty()) dev = "3000";
  // When the development port equals the listener's own, its two origins are already in the list.
  if (dev != cfg.Port) {
    out.push_back("http://127.0.0.1:" + dev);
    out.push_back("http://localhost:" + dev);
  }
  std::string extra(trimBlanks(cfg.CorsOrigins));
  std::size_t i = 0;
  while (!extra.empty() && i <= extra.size()) {
    std::size_t j = extra.find(',', i);
    if (j == std::string::npos) j = extra.size();
    std::string item(trimBlanks(std::string_view(extra).substr(i, j - i)));
    if (!item.empty()) out.push_back(std::move(item));
    i = j + 1;
  }
  return out;
}

// The first entry that fits decides: "*" is returned as it stands, while an exact or wildcard
// match returns the request's origin, since the CORS header cannot carry a pattern. An empty
// result means not allowed.
std::string matchOrigin(const std::vector<std::string>& allowed, std::string_view origin) {
  if (origin.empty()) return {};
  for (const auto& a : allowed) {
    if (a == "*") return "*";
    if (a == origin) return std::string(origin);
    if (a.find_first_of("*?") != std::string::npos && globMatch(a, origin)) return std::string(origin);
  }
  return {};
}

// Accepts a loopback host or the configured bind host; ports are parsed but not compared.
bool hostAllowed(std::string_view hostHeader, std::string_view bindHost) {
  const auto h = parseAuthority(trimBlanks(hostHeader));
  if (!h) return false;
  if (platform::isLoopbackHost(h->host)) return true;
  // The bind host is ours (configuration), so a bare IPv6 address is taken as one.
  std::string bind(trimBlanks(bindHost));
  if (bind.find(':') != bind.rfind(':')) bind = "[" + bind + "]";
  const auto b = parseAuthority(bind);
  return b && !b->host.empty() && h->host == b->host;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  // Goes through all bytes even after a difference, so the time taken does not tell where the
  // texts part; `volatile` keeps the loop from being cut short.
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  return diff == 0;
}

std::string redactedURI(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  std::string_view rest = target.substr(q + 1);
  bool first = true;
  while (true) {
    auto amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    auto eq = part.find('=');
    std::string_view key = part.substr(0, eq);
    if (!first) out += '&';
    first = false;
    // The key is decoded for the comparison only, so "local%5Ftoken" is caught too.
    // "/x?level=warn&local_token=abc" becomes "/x?level=warn&local_token=".
    if (percentDecode(key, true) == "local_token") {
      out += key;
      if (eq != std::string_view::npos) out += '=';
    } else {
      out += part;
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

// An exception skips whatever the inner steps do after next(), so the 500 made here has no CORS
// headers and leaves no request log line, only the error logged here.
Middleware Recovery(Logger& logger) {
  return [&logger](Request& req, const Next& next) -> Response {
    try {
      return next(req);
    } catch (const std::exception& e) {
      logger.error("[PANIC RECOVER] {} {}: {}", req.method, req.path, e.what());
    } catch (...) {
      logger.error("[PANIC RECOVER] {} {}: unknown exception", req.method, req.path);
    }
    return Response::message(500, "Internal Server Error");
  };
}

Middleware HostCheck(std::string bindHost) {
  return [bindHost = std::move(bindHost)](Request& req, const Next& next) -> Response {
    if (req.path == kHealthPath || hostAllowed(req.header("Host"), bindHost)) return next(req);
    return Response::error(403, "forbidden_host");
  };
}

Middleware Cors(std::vector<std::string> allowed) {
  return [allowed = std::move(allowed)](Request& req, const Next& next) -> Response {
    std::string allow = matchOrigin(allowed, req.header("Origin"));
    // Preflights end here, before the origin and token checks, because browsers send them without
    // the token. The answer is 204 either way; without the Allow headers the browser holds back
    // the real request.
    if (req.method == "OPTIONS") {
      Response r = Response::noContent();
      r.headers.emplace_back("Vary", "Origin");
      r.headers.emplace_back("Vary", "Access-Control-Request-Method");
      r.headers.emplace_back("Vary", "Access-Control-Request-Headers");
      if (!allow.empty()) {
        r.setHeader("Access-Control-Allow-Origin", allow);
        r.setHeader("Access-Control-Allow-Methods", "GET,POST,PUT,DELETE,OPTIONS");
        r.setHeader("Access-Control-Allow-Headers", "Content-Type,Authorization,X-Local-Token");
      }
      return r;
    }
    Response r = next(req);
    // Added even when the origin is not allowed: the answer depends on Origin, and a cache must
    // not reuse it for another one.
    r.headers.emplace_back("Vary", "Origin");
    if (!allow.empty()) r.setHeader("Access-Control-Allow-Origin", allow);
    return r;
  };
}

Middleware OriginCheck(std::vector<std::string> allowed) {
  return [allowed = std::move(allowed)](Request& req, const Next& next) -> Response {
    if (isStateChanging(req.method) && req.headers.count("Origin")) {
      std::string origin = req.header("Origin");
      bool own = asciiLower(origin) == asciiLower("http://" + req.header("Host"));
      if (!own && matchOrigin(allowed, origin).empty()) return Response::error(403, "forbidden_origin");
    }
    return next(req);
  };
}

Middleware LocalToken(std::string token) {
  return [token = std::string(trimBlanks(token))](Request& req, const Next& next) -> Response {
    const std::string& p = req.path;
    if (p.size() < 5 || !p.starts_with("/api/") || p == kHealthPath) return next(req);
    std::string given = req.header("X-Local-Token");
    // The query form serves browser clients that cannot set headers, such as EventSource;
    // redactedURI() keeps its value out of the request log.
    if (given.empty()) given = req.queryParam("local_token");
    if (constantTimeEquals(given, token)) return next(req);
    return Response::error(401, "missing_or_invalid_local_token");
  };
}

Middleware RequestLog(LineWriter& out) {
  return [&out](Request& req, const Next& next) -> Response {
    auto t0 = std::chrono::steady_clock::now();
    // Measures up to the handler's return, so a streamed answer is logged before its body is
    // written.
    Response r = next(req);
    auto took = std::chrono::steady_clock::now() - t0;
    out.write(fmt::format("{} | {} | {} | {} {}\n", formatRFC3339Local(std::chrono::system_clock::now()), r.status,
                          latencyText(took), req.method, redactedURI(req.target)));
    return r;
  };
}

// The order matters: HostCheck stands outside Cors, so its 403 has no CORS headers, while origin
// and token refusals pass back through Cors and get them.
Pipeline AdminPipeline(Logger& logger, const Config& cfg, LineWriter& requestLog) {
  auto origins = AllowedOrigins(cfg);
  Pipeline p;
  p.use(Recovery(logger));
  p.use(HostCheck(cfg.BindHost));
  p.use(Cors(origins));
  p.use(OriginCheck(origins));
  // A blank token leaves the step out altogether, and the log says so.
  if (trimBlanks(cfg.LocalToken).empty()) {
    logger.warn(
        "[security] SYNC_LOCAL_TOKEN não configurado — painel local acessível sem autenticação. Configure no "
        "installer/serviço para produção.");
  } else {
    p.use(LocalToken(cfg.LocalToken));
  }
  // Added last, so requests refused by an earlier step, and preflights, are not logged.
  p.use(RequestLog(requestLog));
  return p;
}

}  // namespace livanto::http
