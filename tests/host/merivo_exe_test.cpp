// The built executable, run as a child process: exit codes and the exact texts of
// the command line, the one-shot modes, configuration errors and a foreground run.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <regex>

#include "host/cli.h"
#include "host/config.h"
#include "support/http_test_client.h"
#include "support/scratch_dir.h"
#include "support/subprocess.h"

namespace livanto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::ProcessSpec;
using testing::readFile;
using testing::runProcess;
using testing::ScratchDir;

const std::string kAdvice =
    "guarde em local seguro (cofre/password manager). Perder esta chave deixa data/merivo.db sem como decifrar as "
    "senhas das conexões ERP cadastradas no painel.\n";


class MerivoExe : public ::testing::Test {
 protected:
  ProcessSpec spec(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    ProcessSpec s;
    s.argv = {LIVANTO_MERIVO_EXE};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.workDir = dir.str();
    s.unset = {"SYNC_MODE", "SYNC_PORT", "SYNC_BIND_HOST", "SYNC_ADMIN_PASSWORD", "SYNC_DB_PATH",
               "SYNC_ENCRYPTION_KEY", "INVOCATION_ID"};
    s.set = {{"SYNC_DB_PATH", dir.str("data/merivo.db")}};
    for (auto& [k, v] : env) s.set[k] = v;
    return s;
  }
  ScratchDir dir;
};

TEST_F(MerivoExe, HelpAndUnknownOptionsPrintTheOptionListOnStandardError) {
  const std::string usage = CommandLineUsage("merivo");
  for (const char* h : {"-h", "--help"}) {
    auto r = runProcess(spec({h}));
    EXPECT_EQ(r.exitCode, 0) << h;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, usage);
  }
  auto bad = runProcess(spec({"--bogus"}));
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "flag provided but not defined: -bogus\n" + usage);
  auto badBool = runProcess(spec({"--install=maybe"}));
  EXPECT_EQ(badBool.exitCode, 2);
  EXPECT_FALSE(fs::exists(dir.path() / "data"));
}

TEST_F(MerivoExe, ExportEncryptionKeyPrintsTheSameKeyEveryTime) {
  auto first = runProcess(spec({"--export-encryption-key"}));
  ASSERT_EQ(first.exitCode, 0) << first.err;
  ASSERT_EQ(first.out.size(), 45u);
  EXPECT_EQ(first.out.back(), '\n');
  const std::string key = first.out.substr(0, 44);
  const std::string keyFile = dir.str("data/encryption.key");
  EXPECT_EQ(readFile(keyFile), key);
  EXPECT_EQ(first.err, "fonte: " + keyFile + "\n" + kAdvice);
  // No logger is opened in this mode.
  EXPECT_FALSE(fs::exists(dir.path() / "data/logs"));

  auto second = runProcess(spec({"-export-encryption-key"}));
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_EQ(second.out, key + "\n");
  EXPECT_EQ(second.err, first.err);
}

TEST_F(MerivoExe, ExportEncryptionKeyFromTheVariable) {
  const std::string key = base64Encode(std::string(32, 'k'));
  auto r = runProcess(spec({"--export-encryption-key"}, {{"SYNC_ENCRYPTION_KEY", key}}));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, key + "\n");
  EXPECT_EQ(r.err, "fonte: variável de ambiente SYNC_ENCRYPTION_KEY\n" + kAdvice);
  EXPECT_FALSE(fs::exists(dir.path() / "data/encryption.key"));

  auto bad = runProcess(
      spec({"--export-encryption-key"}, {{"SYNC_ENCRYPTION_KEY", base64Encode(std::string(16, 'k'))}}));
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "erro ao carregar chave: resolver SYNC_ENCRYPTION_KEY: chave deve ter 32 bytes (got 16)\n");
}

TEST_F(MerivoExe, AConfigurationErrorEndsStartUpAndWritesNothing) {
  auto r = runProcess(spec({}, {{"SYNC_PORT", "80a"}}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Erro de configuração: SYNC_PORT inválido: "80a"\n)")))
      << r.err;
  EXPECT_FALSE(fs::exists(dir.path() / "data"));

  // The same port text from the .env file of the working folder.
  testing::writeFile(dir.path() / ".env", "SYNC_PORT = \"80a\"\n");
  auto fromFile = runProcess(spec({}));
  EXPECT_EQ(fromFile.exitCode, 1);
  EXPECT_NE(fromFile.err.find("Erro de configuração: SYNC_PORT inválido: \"80a\"\n"), std::string::npos);
}

TEST_F(MerivoExe, ApplyUpdateNeedsTargetAndSourceAndWinsOverEveryOtherOption) {
  for (auto args : {std::vector<std::string>{"--apply-update", "--target", dir.str("merivo")},
                    std::vector<std::string>{"--install", "--apply-update", "--source=x"}}) {
    auto r = runProcess(spec(args));
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "--apply-update requer --target e --source\n");
  }
  // Nothing was touched: no log folder beside the target, no data folder.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(MerivoExe, AForegroundRunEndsCleanlyOnAnInterrupt) {
  const std::string port = std::to_string(testing::freeLoopbackPort());
  ChildProcess c(spec({"--port", port}));
  const std::string listening = "[INFO] [svc] HTTP listening em 127.0.0.1:" + port + "\n";
  ASSERT_TRUE(c.waitOutput([&](const std::string& out, const std::string&) { return out.find(listening) != std::string::npos; },
                           30s))
      << "agent did not start listening";
  c.signal(SIGINT);
  auto r = c.wait(30s);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::size_t at = 0;
  for (const std::string& line : {"[INFO] Iniciando Orbelia - Sync (mode=desktop port=" + port + " interactive=true)\n",
                                 std::string("[INFO] [svc] Start chamado pelo SCM (interactive=true)\n"), listening,
                                 std::string("[INFO] [svc] Stop chamado pelo SCM — encerrando HTTP\n")}) {
    auto pos = r.out.find(line, at);
    ASSERT_NE(pos, std::string::npos) << line << "\nin:\n" << r.out;
    at = pos;
  }
  EXPECT_TRUE(fs::is_directory(dir.path() / "data/logs"));
  EXPECT_TRUE(fs::exists(dir.path() / "data/encryption.key"));
}

TEST_F(MerivoExe, TheOptionPortIsTakenLiterallyAndATerminationEndsTheRun) {
  ChildProcess c(spec({"-port=abc", "-mode=server"}));
  const std::string starting = "[INFO] Iniciando Orbelia - Sync (mode=server port=abc interactive=true)\n";
  ASSERT_TRUE(c.waitOutput(
      [&](const std::string& out, const std::string&) {
        return out.find("[svc] Start chamado pelo SCM") != std::string::npos;
      },
      30s));
  c.signal(SIGTERM);
  auto r = c.wait(30s);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find(starting), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[svc] Stop chamado pelo SCM — encerrando HTTP"), std::string::npos);
}

}  // namespace
}  // namespace livanto
