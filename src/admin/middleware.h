#pragma once
// The chain every admin API request passes before and around the route table,
// each step wrapping the ones after it. The admin chain, in order:
//   1. recovery: an exception from a later step or a handler is logged and answered
//      500 {"message":"Internal Server Error"}; the process goes on;
//   2. host check: a Host that is not one strict host[:port] (parseAuthority; a
//      repeated Host arrives joined by a comma and fails it) or that names neither
//      a loopback name or address nor the configured bind host is refused 403
//      {"error":"forbidden_host"} (a web page reaching us through DNS rebinding
//      carries its own host name);
//   3. CORS: OPTIONS is answered 204 here; other requests get the allow-origin
//      header when their Origin is allowed;
//   4. origin check: POST, PUT, PATCH and DELETE carrying an Origin that is neither
//      the request's own nor an allowed one are refused 403 {"error":"forbidden_origin"};
//   5. local token (only when configured): /api/* other than /api/v1/health needs it;
//   6. request log: one line per request that reached the route table.
// Requests answered by an earlier step are not logged. Health is exempt from the
// token and the host check, so monitoring keeps working. Steps run on the worker
// thread of the request and keep no state of their own beyond their settings.
#include <chrono>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/http.h"
#include "base/line_writer.h"

namespace livanto {
class Logger;
struct Config;
}  // namespace livanto

namespace livanto::http {

using Next = std::function<Response(Request&)>;
using Middleware = std::function<Response(Request&, const Next&)>;

class Pipeline {
 public:
  void use(Middleware m) { steps_.push_back(std::move(m)); }
  // Runs the steps in order, `last` (the route table) innermost.
  Response run(Request& req, const Handler& last) const;

 private:
  Response step(Request& req, std::size_t i, const Handler& last) const;
  std::vector<Middleware> steps_;
};

inline constexpr std::string_view kHealthPath = "/api/v1/health";

// The allowed browser origins, in order: the loopback origins without a port and
// with `Port`, with the development front-end port (DevFrontendPort trimmed, "3000"
// when empty) unless it equals `Port`, then each non-empty trimmed entry of
// CorsOrigins split at ",".
std::vector<std::string> AllowedOrigins(const Config& cfg);

// The allow-origin value for `origin` ("" when not allowed). An entry may use * for
// any run and ? for one character; the entry "*" alone allows every origin and
// answers "*".
std::string matchOrigin(const std::vector<std::string>& allowed, std::string_view origin);

// A Host header value read strictly as host[:port]: the host a DNS name (one
// trailing dot allowed and dropped), a dotted-quad IPv4 address or a bracketed
// IPv6 address; the port up to five digits within 65535, or empty. Anything else
// (user information, a path, blanks, a second value joined by a comma, a zone id,
// number forms such as "127.1") is no authority. The host comes back in lower case,
// an IPv6 address in its canonical spelling without brackets.
struct Authority {
  std::string host;
  std::string port;  // "" when none
  bool ipv6 = false;
};
std::optional<Authority> parseAuthority(std::string_view value);

// Whether a Host header value parses as above and names this machine's loopback
// (platform::isLoopbackHost) or the configured bind host.
bool hostAllowed(std::string_view hostHeader, std::string_view bindHost);

// Equal length and bytes, compared without an early exit.
bool constantTimeEquals(std::string_view a, std::string_view b);

// The request URI with the value of every `local_token` query parameter removed.
std::string redactedURI(std::string_view target);

Middleware Recovery(Logger& logger);
Middleware HostCheck(std::string bindHost);
Middleware Cors(std::vector<std::string> allowed);
Middleware OriginCheck(std::vector<std::string> allowed);
// `token` as configured; compared trimmed of white space.
Middleware LocalToken(std::string token);
// Writes "<RFC 3339 local> | <status> | <latency> | <method> <uri>\n" to `out`,
// whose thread takes it to the stream: a request never waits for the stream.
Middleware RequestLog(LineWriter& out);

// The admin chain above from the configuration. Without a local token it logs the
// security warning once and leaves the token step out.
Pipeline AdminPipeline(Logger& logger, const Config& cfg, LineWriter& requestLog);

}  // namespace livanto::http
