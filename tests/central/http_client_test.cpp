#include "central/http_client.h"

#include <gtest/gtest.h>

namespace livanto {
namespace {

// Plain HTTP is allowed only to this machine: the numeric loopback forms and
// "localhost", nothing that merely looks like them.
TEST(IsLoopbackHost, NumericLoopbackFormsAndLocalhostOnly) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {
      {"localhost", true},       {"127.0.0.1", true},        {"127.255.0.9", true},
      {"::1", true},             {"0:0:0:0:0:0:0:1", true},  {"128.0.0.1", false},
      {"10.0.0.1", false},       {"127.1", false},           {"::ffff:127.0.0.1", false},
      {"::1%lo", false},         {"::", false},              {"localhost.example", false},
      {"", false},               {"127.0.0.1 ", false},      {"127.0.0.256", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << '"' << c.host << '"';
}

}  // namespace
}  // namespace livanto
