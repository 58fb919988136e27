/*
 * Checks the command line from arguments to action. ParseCommandLine turns the arguments into
 * options plus an outcome of Ok, Help or Bad; ChooseAction then picks a single service action from
 * those options, or an empty string when none was asked for. CommandLineUsage prints the help
 * text, whose wording and order are fixed here.
 */
#include "host/cli.h"

#include <gtest/gtest.h>

namespace livanto {
namespace {

TEST(CommandLine, ParsesOneOrTwoDashesValuesAndSwitches) {
  // Where Help or Bad is expected, check is null and the options are not looked at. A repeated
  // switch takes its last value. A value option takes the next argument even if it starts with a
  // dash, so "--port -5" gives "-5", and the port's form is not judged at this stage. Errors name
  // the option with one dash however it was typed: "--mode" is reported as "-mode". Help ends the
  // parsing, so the "--bogus" after it goes unreported.
  struct Case {
    std::vector<std::string> args;
    CliParse::Outcome outcome;
    std::string error;
    std::function<bool(const CliOptions&)> check;
  } cases[] = {
      {{}, CliParse::Ok, "", [](const CliOptions& o) { return ChooseAction(o).empty() && o.mode.empty(); }},
      {{"-install"}, CliParse::Ok, "", [](const CliOptions& o) { return o.install; }},
      {{"--install=true"}, CliParse::Ok, "", [](const CliOptions& o) { return o.install; }},
      {{"--install", "--install=false"}, CliParse::Ok, "", [](const CliOptions& o) { return !o.install; }},
      {{"-stop=1", "-start=F"}, CliParse::Ok, "", [](const CliOptions& o) { return o.stop && !o.start; }},
      {{"--mode", "server", "-port=abc"}, CliParse::Ok, "",
       [](const CliOptions& o) { return o.mode == "server" && o.port == "abc"; }},
      {{"--port", "-5"}, CliParse::Ok, "", [](const CliOptions& o) { return o.port == "-5"; }},
      {{"-target=", "--source", "a=b"}, CliParse::Ok, "",
       [](const CliOptions& o) { return o.target.empty() && o.source == "a=b"; }},
      // The first argument that is not an option ends them; so does "--".
      {{"extra", "--install"}, CliParse::Ok, "", [](const CliOptions& o) { return !o.install; }},
      {{"--", "--bogus"}, CliParse::Ok, "", [](const CliOptions&) { return true; }},
      {{"-h"}, CliParse::Help, "", nullptr},
      {{"--help"}, CliParse::Help, "", nullptr},
      {{"--install", "-help", "--bogus"}, CliParse::Help, "", nullptr},
      {{"--bogus"}, CliParse::Bad, "flag provided but not defined: -bogus", nullptr},
      {{"--mode"}, CliParse::Bad, "flag needs an argument: -mode", nullptr},
      {{"--install=yes"}, CliParse::Bad, "invalid boolean value \"yes\" for -install: parse error", nullptr},
      {{"---install"}, CliParse::Bad, "bad flag syntax: ---install", nullptr},
      {{"-=x"}, CliParse::Bad, "bad flag syntax: -=x", nullptr},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    auto r = ParseCommandLine(c.args);
    EXPECT_EQ(r.outcome, c.outcome) << label;
    EXPECT_EQ(r.error, c.error) << label;
    if (c.check) {
      EXPECT_TRUE(c.check(r.opts)) << label;
    }
  }
}

TEST(CommandLine, ActionPriorityFollowsTheListing) {
  // The outcome is dropped here, so these cases must use only valid arguments.
  auto parse = [](std::vector<std::string> a) { return ChooseAction(ParseCommandLine(a).opts); };
  // The order typed does not matter: --start comes first, yet install wins.
  EXPECT_EQ(parse({"--start", "--install"}), "install");
  EXPECT_EQ(parse({"--restart", "--uninstall", "--stop"}), "uninstall");
  EXPECT_EQ(parse({"--restart", "--stop"}), "stop");
  EXPECT_EQ(parse({"--restart"}), "restart");
  // A mode is not an action, so the result is empty.
  EXPECT_EQ(parse({"--mode=server"}), "");
}

TEST(CommandLine, UsageListsEveryOptionWithItsHelpInOrder) {
  const std::string u = CommandLineUsage("merivo");
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(u.rfind("Usage of merivo:\n", 0), 0u);
  const char* inOrder[] = {
      "  -install\n    \tRegistra o Windows Service LivantoSync\n",
      "  -uninstall\n    \tRemove o Windows Service LivantoSync\n",
      "  -start\n    \tInicia o Windows Service LivantoSync\n",
      "  -stop\n    \tPara o Windows Service LivantoSync\n",
      "  -restart\n    \tReinicia o Windows Service LivantoSync\n",
      "  -mode string\n    \tModo: desktop|server (default vem de SYNC_MODE ou 'desktop')\n",
      "  -port string\n    \tPorta HTTP (default vem de SYNC_PORT ou '5030')\n",
      "  -export-encryption-key\n    \tImprime a SYNC_ENCRYPTION_KEY (base64) no stdout e sai. Use para fazer backup "
      "da chave que decifra as senhas de conexão com o ERP em data/encryption.key. NÃO compartilhe — perder a chave "
      "deixa as conexões cadastradas ilegíveis.\n",
      "  -apply-update\n    \tModo interno do auto-updater: para o serviço LivantoSync, substitui o binário em "
      "--target pelo de --source e reinicia. NÃO chame à mão.\n",
      "  -target string\n    \t(--apply-update) caminho do exe a ser substituído\n",
      "  -source string\n    \t(--apply-update) caminho do exe novo (já verificado)\n",
  };
  // Each search starts just past the start of the previous hit, so an entry that is present but
  // out of order is not found. Text between the entries would go unnoticed.
  std::size_t at = 0;
  for (const char* line : inOrder) {
    auto pos = u.find(line, at);
    ASSERT_NE(pos, std::string::npos) << line;
    at = pos + 1;
  }
}

}  // namespace
}  // namespace livanto
