#pragma once
// The command line of the executable. Options take one or two leading dashes; a
// switch takes no value or "=true"/"=false"; a text option takes "=value" or the
// next argument. Parsing stops at the first argument that is not an option (or
// after "--"). "h" and "help" ask for the option list.
#include <string>
#include <string_view>
#include <vector>

namespace livanto {

struct CliOptions {
  bool install = false;
  bool uninstall = false;
  bool start = false;
  bool stop = false;
  bool restart = false;
  std::string mode;
  std::string port;
  bool exportEncryptionKey = false;
  bool applyUpdate = false;
  std::string target;
  std::string source;
};

struct CliParse {
  enum Outcome { Ok, Help, Bad } outcome = Ok;
  CliOptions opts;
  std::string error;  // for Bad: the line printed before the option list
};

// `args` excludes the program name.
CliParse ParseCommandLine(const std::vector<std::string>& args);

// The option list with the help texts, in the listing's order.
std::string CommandLineUsage(std::string_view program);

// The first set switch among install, uninstall, start, stop, restart; "" for none.
std::string ChooseAction(const CliOptions& o);

}  // namespace livanto
