#include "platform/sockets.h"

#include <gtest/gtest.h>

namespace livanto::platform {
namespace {

// The one test of "this machine" that the admin listener's Host check and the
// central client's plain-HTTP rule share: "localhost" in any case or a numeric
// loopback address (an IPv4 one written as IPv6 included), nothing that merely
// looks like one.
TEST(IsLoopbackHost, NamesAndNumericFormsOfThisMachineOnly) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {
      {"localhost", true},          {"LocalHost", true},           {"127.0.0.1", true},
      {"127.8.9.10", true},         {"127.255.0.9", true},         {"::1", true},
      {"0:0:0:0:0:0:0:1", true},    {"::ffff:127.0.0.1", true},    {"::FFFF:127.1.2.3", true},
      {"::ffff:10.0.0.1", false},   {"128.0.0.1", false},          {"10.0.0.1", false},
      {"127.1", false},             {"::1%lo", false},             {"::", false},
      {"0.0.0.0", false},           {"", false},                   {"[::1]", false},
      {"localhost.", false},        {"localhost.example", false},  {"127.0.0.1 ", false},
      {"127.0.0.256", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackHost(c.host), c.loopback) << '"' << c.host << '"';
}

}  // namespace
}  // namespace livanto::platform
