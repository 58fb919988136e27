// The built executable, run as a child process: exit codes and the exact texts of
// the command line, the one-shot modes, configuration errors and a foreground run.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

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

// The text that follows the source line on standard error when the key is exported. The tests
// compare it whole, so a change of wording in the program has to be made here too.
const std::string kAdvice =
    "guarde em local seguro (cofre/password manager). Perder esta chave deixa data/merivo.db sem como decifrar as "
    "senhas das conexões ERP cadastradas no painel.\n";


// Runs the program in a scratch folder of its own, which is both its working folder and the home
// of its data. A test can therefore judge what a run wrote by looking at that folder.
class MerivoExe : public ::testing::Test {
 protected:
  // Describes one run: the arguments after the executable's path, and an environment cleared of
  // the settings that the test's own shell might carry. INVOCATION_ID is among them because
  // systemd sets it for what it starts, and the runs here are meant to be plain foreground ones.
  ProcessSpec spec(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    ProcessSpec s;
    s.argv = {LIVANTO_MERIVO_EXE};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.workDir = dir.str();
    s.unset = {"SYNC_MODE", "SYNC_PORT", "SYNC_BIND_HOST", "SYNC_ADMIN_PASSWORD", "SYNC_DB_PATH",
               "SYNC_ENCRYPTION_KEY", "INVOCATION_ID"};
    s.set = {{"SYNC_DB_PATH", dir.str("data/merivo.db")}};
    // Applied last, so a test's own value replaces the default database path.
    for (auto& [k, v] : env) s.set[k] = v;
    return s;
  }
  ScratchDir dir;
};

TEST_F(MerivoExe, HelpAndUnknownOptionsPrintTheOptionListOnStandardError) {
  const std::string usage = CommandLineUsage("merivo");
  // Asking for help is a success with code 0, a wrong option ends with 2. Both write to standard
  // error and leave standard output empty.
  for (const char* h : {"-h", "--help"}) {
    auto r = runProcess(spec({h}));
    EXPECT_EQ(r.exitCode, 0) << h;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, usage);
  }
  auto bad = runProcess(spec({"--bogus"}));
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_EQ(bad.out, "");
  // The name is reported with one dash, although two were typed.
  EXPECT_EQ(bad.err, "flag provided but not defined: -bogus\n" + usage);
  // A switch accepts a value after "=", but it must be a boolean one.
  auto badBool = runProcess(spec({"--install=maybe"}));
  EXPECT_EQ(badBool.exitCode, 2);
  // None of these runs got as far as creating the data folder.
  EXPECT_FALSE(fs::exists(dir.path() / "data"));
}

TEST_F(MerivoExe, ExportEncryptionKeyPrintsTheSameKeyEveryTime) {
  auto first = runProcess(spec({"--export-encryption-key"}));
  ASSERT_EQ(first.exitCode, 0) << first.err;
  // 32 key bytes make 44 characters in base64 (11 groups of 4, the last one padded), and the
  // newline makes 45. Standard output holds nothing else, so it can be piped straight into a
  // vault.
  ASSERT_EQ(first.out.size(), 45u);
  EXPECT_EQ(first.out.back(), '\n');
  const std::string key = first.out.substr(0, 44);
  const std::string keyFile = dir.str("data/encryption.key");
  // The file holds the key without a newline.
  EXPECT_EQ(readFile(keyFile), key);
  EXPECT_EQ(first.err, "fonte: " + keyFile + "\n" + kAdvice);
  // No logger is opened in this mode.
  EXPECT_FALSE(fs::exists(dir.path() / "data/logs"));

  // The first run created the key file and this one reads it back. The same option is given with
  // one dash, which works alike.
  auto second = runProcess(spec({"-export-encryption-key"}));
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_EQ(second.out, key + "\n");
  EXPECT_EQ(second.err, first.err);
}

TEST_F(MerivoExe, ExportEncryptionKeyFromTheVariable) {
  const std::string key = base64Encode(std::string(32, 'k'));
  auto r = runProcess(spec({"--export-encryption-key"}, {{"SYNC_ENCRYPTION_KEY", key}}));
  EXPECT_EQ(r.exitCode, 0);
  // A key from the environment is printed as it was given, and no key file is written beside it.
  EXPECT_EQ(r.out, key + "\n");
  EXPECT_EQ(r.err, "fonte: variável de ambiente SYNC_ENCRYPTION_KEY\n" + kAdvice);
  EXPECT_FALSE(fs::exists(dir.path() / "data/encryption.key"));

  // Valid base64, but it decodes to 16 bytes. The length is judged after decoding, and a wrong one
  // ends the run with code 1 and no key on standard output.
  auto bad = runProcess(
      spec({"--export-encryption-key"}, {{"SYNC_ENCRYPTION_KEY", base64Encode(std::string(16, 'k'))}}));
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "erro ao carregar chave: resolver SYNC_ENCRYPTION_KEY: chave deve ter 32 bytes (got 16)\n");
}

TEST_F(MerivoExe, AConfigurationErrorEndsStartUpAndWritesNothing) {
  auto r = runProcess(spec({}, {{"SYNC_PORT", "80a"}}));
  EXPECT_EQ(r.exitCode, 1);
  // The whole of standard error must be this one line, with its date and time in front. A regular
  // expression is used because the time differs from run to run.
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Erro de configuração: SYNC_PORT inválido: "80a"\n)")))
      << r.err;
  EXPECT_FALSE(fs::exists(dir.path() / "data"));

  // The same port text from the .env file of the working folder.
  testing::writeFile(dir.path() / ".env", "SYNC_PORT = \"80a\"\n");
  // The environment does not hold the port in this run, so the value can come only from the file.
  // Its quotes are stripped: the message shows the text with one pair of quotes.
  auto fromFile = runProcess(spec({}));
  EXPECT_EQ(fromFile.exitCode, 1);
  EXPECT_NE(fromFile.err.find("Erro de configuração: SYNC_PORT inválido: \"80a\"\n"), std::string::npos);
}

TEST_F(MerivoExe, ApplyUpdateNeedsTargetAndSourceAndWinsOverEveryOtherOption) {
  // The first case lacks the source and the second lacks the target. The second also asks for an
  // install, which must not be acted on: the missing argument is reported instead.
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
  // The interrupt waits for the listening line, so that it stops a run that is already serving.
  ASSERT_TRUE(c.waitOutput([&](const std::string& out, const std::string&) { return out.find(listening) != std::string::npos; },
                           30s))
      << "agent did not start listening";
  c.signal(SIGINT);
  auto r = c.wait(30s);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The search for a line starts where the one before it was found, so this checks the order of
  // the four lines and not just their presence. Other lines may stand between them.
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
  // A port given as an option is not checked for digits, unlike SYNC_PORT, whose bad value ends
  // start-up. The run starts with "abc" as its port and goes on until it is signalled.
  ChildProcess c(spec({"-port=abc", "-mode=server"}));
  const std::string starting = "[INFO] Iniciando Orbelia - Sync (mode=server port=abc interactive=true)\n";
  // Waits for the Start line and not for a listening one, since no listener can be expected on
  // such a port.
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

// The store's in-use mark goes with a clean stop and stays after a kill; the
// start after the kill checks the whole file, and a damaged file is refused in
// one line that names it and what to do.
TEST_F(MerivoExe, AStartAfterAKillChecksTheStoreAndADamagedOneIsRefusedInOneLine) {
  const std::string db = dir.str("data/merivo.db");
  const std::string mark = db + ".em-uso";
  // Starts the agent on a free port, waits for a line on either stream, sends the signal and
  // returns how the run ended. The check is an EXPECT because a fatal assertion cannot be used in
  // a function that returns a value.
  const auto runUntil = [&](const std::string& line, int sig) {
    const std::string port = std::to_string(testing::freeLoopbackPort());
    ChildProcess c(spec({"--port", port}));
    EXPECT_TRUE(c.waitOutput(
        [&](const std::string& out, const std::string& err) { return (out + err).find(line) != std::string::npos; },
        30s))
        << line;
    c.signal(sig);
    return c.wait(30s);
  };
  const std::string listening = "[INFO] [svc] HTTP listening em ";
  auto clean = runUntil(listening, SIGINT);
  EXPECT_EQ(clean.exitCode, 0) << clean.err;
  EXPECT_TRUE(fs::exists(db));
  EXPECT_FALSE(fs::exists(mark));

  auto killed = runUntil(listening, SIGKILL);
  // A child ended by a signal is reported as 128 plus its number, so 137 for SIGKILL. The process
  // had no chance to remove its mark.
  EXPECT_EQ(killed.exitCode, 128 + SIGKILL);
  EXPECT_TRUE(fs::exists(mark));
  // This start finds the mark, checks the file, serves and then stops cleanly, which removes the
  // mark again.
  auto after = runUntil(listening, SIGINT);
  EXPECT_NE(after.out.find("[INFO] [store] a última parada não foi limpa: verificando " + db), std::string::npos)
      << after.out;
  EXPECT_FALSE(fs::exists(mark));

  // 64 KiB of garbage over the middle of the file, then a kill's mark.
  {
    // Opened for reading as well as writing, because writing alone would empty the file first.
    std::fstream f(db, std::ios::binary | std::ios::in | std::ios::out);
    // Integer division rounds the middle down to a multiple of 4096: a file of 100000 bytes gives
    // 50000, then 12, then offset 49152.
    f.seekp(static_cast<std::streamoff>(fs::file_size(db) / 2 / 4096 * 4096));
    const std::string garbage(64 * 1024, '\xA5');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  // The last run ended cleanly, so the mark has to be put back by hand for the next start to check
  // the file.
  testing::writeFile(mark, "em uso\n");
  // The agent stays up after the failed start, so it still needs a signal to end.
  auto refused = runUntil("[svc] falha ao criar servidor", SIGINT);
  std::vector<std::string> lines;
  std::istringstream all(refused.out + refused.err);
  // Gathers the lines that name the store, leaving out two that do so without reporting damage:
  // the configured path and the notice that the check has begun. One line must remain.
  for (std::string l; std::getline(all, l);)
    if (l.find("merivo.db") != std::string::npos && l.find("[CONFIG] DB path") == std::string::npos &&
        l.find("verificando") == std::string::npos)
      lines.push_back(l);
  ASSERT_EQ(lines.size(), 1u) << refused.out << refused.err;
  EXPECT_NE(lines[0].find("[ERROR] [svc] falha ao criar servidor: armazenamento local danificado: " + db +
                          " (PRAGMA quick_check: "),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("Restaure o backup do arquivo, ou mova-o para outra pasta"), std::string::npos) << lines[0];
  // A refused start leaves the mark, so the next start would check the file again.
  EXPECT_TRUE(fs::exists(mark));
}

}  // namespace
}  // namespace livanto
