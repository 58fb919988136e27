// The settings and pure rules of the admin middleware: allowed origins, origin
// patterns, host names, token comparison, log redaction and latency text.
#include <chrono>

#include <gtest/gtest.h>

#include "admin/middleware.h"
#include "host/config.h"

namespace livanto::http {
namespace {

using namespace std::chrono_literals;
using Origins = std::vector<std::string>;

// Each test feeds a table of inputs to one pure function of the middleware and compares the result
// with the value in the same row, so no test starts a server or depends on another. The rejected
// inputs matter as much as the accepted ones, since they fix where each rule ends. For the allowed
// origins, the lists are compared as vectors, so order and absence of duplicates count too: the
// loopback origins come first, then those of the port, the development port and the extra entries.
TEST(AllowedOrigins, LoopbackPortsDevPortAndExtraEntries) {
  struct Case {
    std::string port, dev, extra;
    Origins want;
  } cases[] = {
      {"5030", "", "",
       {"http://127.0.0.1", "http://localhost", "http://127.0.0.1:5030", "http://localhost:5030",
        "http://127.0.0.1:3000", "http://localhost:3000"}},
      {"5030", " 5030 ", "", {"http://127.0.0.1", "http://localhost", "http://127.0.0.1:5030", "http://localhost:5030"}},
      {"3000", "", "", {"http://127.0.0.1", "http://localhost", "http://127.0.0.1:3000", "http://localhost:3000"}},
      {"5030", "5173", " https://a.example ,, http://b.example:8080 , ",
       {"http://127.0.0.1", "http://localhost", "http://127.0.0.1:5030", "http://localhost:5030",
        "http://127.0.0.1:5173", "http://localhost:5173", "https://a.example", "http://b.example:8080"}},
  };
  // A development port equal to the main port adds nothing: " 5030 " is trimmed to 5030, already
  // listed, so four origins remain instead of six. In the extra entries blanks are trimmed and the
  // gaps between commas dropped, so the last case gains exactly two.
  for (auto& c : cases) {
    Config cfg;
    cfg.Port = c.port;
    cfg.DevFrontendPort = c.dev;
    cfg.CorsOrigins = c.extra;
    EXPECT_EQ(AllowedOrigins(cfg), c.want) << c.port << "/" << c.dev << "/" << c.extra;
  }
}

TEST(MatchOrigin, ExactPatternsAndStar) {
  Origins list = {"http://localhost:5030", "https://*.example.com", "http://host-?.lan"};
  struct Case {
    Origins allowed;
    std::string origin, want;
  } cases[] = {
      {list, "http://localhost:5030", "http://localhost:5030"},
      {list, "http://localhost:5031", ""},
      {list, "https://shop.example.com", "https://shop.example.com"},
      {list, "https://example.com", ""},
      {list, "http://host-1.lan", "http://host-1.lan"},
      {list, "http://host-12.lan", ""},
      {list, "", ""},
      {{"*"}, "http://anything", "*"},
  };
  // A match returns the request's own origin, not the pattern that accepted it; only the bare star
  // is returned as itself. An empty result means no match.
  for (auto& c : cases) EXPECT_EQ(matchOrigin(c.allowed, c.origin), c.want) << c.origin;
}

TEST(HostAllowed, StrictAuthorityNamingLoopbackOrTheBindHost) {
  struct Case {
    std::string host, bind;
    bool ok;
  } cases[] = {
      // loopback names and addresses, any case, with or without a port
      {"127.0.0.1:5030", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"localhost:5030", "127.0.0.1", true},
      {"LOCALHOST", "127.0.0.1", true},
      {"LocalHost:5030", "127.0.0.1", true},
      {"127.8.9.10:1", "127.0.0.1", true},
      {"127.0.0.1:", "127.0.0.1", true},  // an empty port is still host[:port]
      // IPv6 literals: bracketed only, loopback and mapped loopback
      {"[::1]:5030", "127.0.0.1", true},
      {"[::1]", "127.0.0.1", true},
      {"[0:0:0:0:0:0:0:1]:5030", "127.0.0.1", true},
      {"[::ffff:127.0.0.1]:5030", "127.0.0.1", true},
      {"[::FFFF:7F00:1]", "127.0.0.1", true},
      {"::1", "127.0.0.1", false},
      {"[::1", "127.0.0.1", false},
      {"[::1]x", "127.0.0.1", false},
      {"[::1]:5030:1", "127.0.0.1", false},
      {"[fe80::1%25lo]:5030", "127.0.0.1", false},
      {"[::2]:5030", "127.0.0.1", false},
      // a trailing dot is the same name; it makes no address
      {"localhost.:5030", "127.0.0.1", true},
      {"LOCALHOST.", "127.0.0.1", true},
      {"localhost..", "127.0.0.1", false},
      {"127.0.0.1.:5030", "127.0.0.1", false},
      {".", "127.0.0.1", false},
      // user information, second values, paths, blanks and other characters
      {"127.0.0.1:80@evil.example", "127.0.0.1", false},
      {"user@127.0.0.1", "127.0.0.1", false},
      {"evil.example@127.0.0.1:5030", "127.0.0.1", false},
      {"127.0.0.1, evil.example", "127.0.0.1", false},
      {"127.0.0.1:5030, 127.0.0.1:5030", "127.0.0.1", false},
      {"127.0.0.1/evil", "127.0.0.1", false},
      {"127.0.0.1:5030/", "127.0.0.1", false},
      {"127.0.0.1 :5030", "127.0.0.1", false},
      {"local host", "127.0.0.1", false},
      {"localhost_1", "127.0.0.1", false},
      {"127.0.0.1:65536", "127.0.0.1", false},
      {"127.0.0.1:123456", "127.0.0.1", false},
      {"127.0.0.1:+80", "127.0.0.1", false},
      {"127.0.0.1:0x50", "127.0.0.1", false},
      {"localhost\\@evil", "127.0.0.1", false},
      // number forms of an address are not host names
      {"127.1", "127.0.0.1", false},
      {"2130706433", "127.0.0.1", false},
      {"0x7f.0.0.1", "127.0.0.1", false},
      {"127.000.000.001", "127.0.0.1", false},
      // foreign names, and the bind host
      {"evil.example", "127.0.0.1", false},
      {"evil.example:5030", "127.0.0.1", false},
      {"localhost.evil.example", "127.0.0.1", false},
      {"", "127.0.0.1", false},
      {"192.168.0.10:5030", "192.168.0.10", true},
      {"192.168.0.11:5030", "192.168.0.10", false},
      {"0.0.0.0:5030", "127.0.0.1", false},
      {"Agente.Loja.Lan.:5030", "agente.loja.lan", true},
      {"[fd00::a]:5030", "fd00:0::A", true},
      {"[fd00::b]:5030", "fd00::a", false},
  };
  for (auto& c : cases) EXPECT_EQ(hostAllowed(c.host, c.bind), c.ok) << c.host << " bind " << c.bind;
}

TEST(TokenCompare, SameLengthAndBytesOnly) {
  EXPECT_TRUE(constantTimeEquals("abc", "abc"));
  EXPECT_FALSE(constantTimeEquals("abc", "abd"));
  // A common prefix is not enough; the lengths must agree as well.
  EXPECT_FALSE(constantTimeEquals("abc", "abcd"));
  EXPECT_FALSE(constantTimeEquals("", "abc"));
}

TEST(RedactedURI, TokenValuesAreRemovedWhateverTheirSpelling) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/api/v1/ws?local_token=abc", "/api/v1/ws?local_token="},
      {"/api/v1/logs/stream?x=1&local_token=abc&y=2", "/api/v1/logs/stream?x=1&local_token=&y=2"},
      {"/a?local%5Ftoken=abc", "/a?local%5Ftoken="},
      {"/a?local_token=abc&local_token=def", "/a?local_token=&local_token="},
      {"/a?local_tokens=keep", "/a?local_tokens=keep"},
      {"/plain", "/plain"},
  };
  // The parameter name is compared after percent-decoding, so local%5Ftoken counts as local_token,
  // but the output keeps the spelling that came in. The whole name must match, which leaves
  // local_tokens alone, and every repeated parameter is emptied, not just the first.
  for (auto& c : cases) EXPECT_EQ(redactedURI(c.in), c.out);
}

}  // namespace
}  // namespace livanto::http
