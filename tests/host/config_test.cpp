/*
 * Checks how start-up settings are put together from the environment, up to three .env files and
 * defaults, using scratch folders in place of the real ones. Load checks the port, settles the
 * database path and creates its folder, then takes the encryption key from its variable or from a
 * file beside the database. Values from .env files end up in the process environment, so the tests
 * share that state and the fixture has to clear it. The later tests also call the path, key, batch
 * size and base64 helpers directly.
 */
#include "host/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "support/scratch_dir.h"

namespace livanto {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::ScratchDir;
using testing::writeFile;

// Load copies .env entries into the process environment, so every name a test sets, even inside a
// .env file, belongs in this list. One left out would leak into the tests that follow.
const char* kVars[] = {"SYNC_MODE", "SYNC_PORT", "SYNC_BIND_HOST", "SYNC_ADMIN_PASSWORD", "SYNC_DB_PATH",
                       "SYNC_ENCRYPTION_KEY", "SYNC_LOCAL_TOKEN", "SYNC_DEV_FRONTEND_PORT", "CORS_ORIGINS",
                       "SYNC_BATCH_SIZE", "SYNC_ENV", "SYNC_CENTRAL_API_URL", "SYNC_NIGHTLY_RESYNC",
                       "SYNC_NIGHTLY_RESYNC_WINDOW", "SYNC_NIGHTLY_RESYNC_ENTITIES", "SYNC_AUTO_RECONCILE",
                       "SYNC_RECONCILE_BUFFER_HOURS", "LIVANTO_CFG_TEST"};

// Each case gets an executable folder, a working folder and a temporary folder
// of its own, and an environment without the agent's variables.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto v : kVars) ::unsetenv(v);
    fs::create_directories(dir.path() / "app");
    fs::create_directories(dir.path() / "work");
    fs::create_directories(dir.path() / "systmp");
    // No executable is created: only its path matters, because it decides where the data folder
    // goes.
    paths.exePath = dir.str("app/merivo");
    paths.workDir = dir.str("work");
    paths.tempDir = dir.str("systmp");
  }
  void TearDown() override {
    for (auto v : kVars) ::unsetenv(v);
  }
  // A valid key as it appears in the variable or the key file: 32 bytes of 0x11 in base64.
  std::string key32() const { return base64Encode(std::string(32, '\x11')); }

  ScratchDir dir;
  ConfigPaths paths;
};

TEST_F(ConfigTest, DefaultsPutTheDatabaseAndANewKeyBesideTheInstalledExecutable) {
  auto cfg = Load(paths);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message;
  EXPECT_EQ(cfg->Mode, "desktop");
  EXPECT_EQ(cfg->Port, "5030");
  EXPECT_EQ(cfg->BindHost, "127.0.0.1");
  EXPECT_EQ(cfg->AdminPassword, "");
  EXPECT_EQ(cfg->DBPath, dir.str("app/data/merivo.db"));
  ASSERT_EQ(cfg->EncryptionKey.size(), 32u);

  const fs::path keyFile = dir.path() / "app/data/encryption.key";
  const std::string text = readFile(keyFile);
  // 32 bytes make 11 groups of four base64 characters, 44 in all, so the file has no line break at
  // its end.
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(text, base64Encode(cfg->EncryptionKey));
  struct stat st{};
  ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
  // The mask drops the file type bits. The key is for its owner alone, while the folder keeps
  // ordinary permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(keyFile.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Only the key itself is left behind: no temporary file of its writing.
  EXPECT_EQ(std::distance(fs::directory_iterator(keyFile.parent_path()), fs::directory_iterator{}), 1);

  // A second start must read the stored key back. A fresh key each time would leave passwords
  // encrypted under the old one unreadable.
  auto again = Load(paths);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->EncryptionKey, cfg->EncryptionKey);
}

TEST_F(ConfigTest, EnvFilesApplyInTheirOrderAndNeverOverrideTheEnvironment) {
  // The files are read in the order executable's folder, its data folder, working folder, and the
  // first to set a name wins. Comments and lines without "=" are skipped without an error.
  writeFile(dir.path() / "app/.env", "SYNC_MODE=server\n# comment\nnot a setting\n");
  writeFile(dir.path() / "app/data/.env", "SYNC_MODE=ignored\nSYNC_BIND_HOST=0.0.0.0\n");
  // A line is split at its first "=", so the password keeps its second one along with the blank
  // inside the quotes.
  writeFile(dir.path() / "work/.env",
            "  SYNC_PORT = \"6000\"  \nSYNC_BIND_HOST=10.0.0.1\nSYNC_ADMIN_PASSWORD='s3 cr=t'\n");
  ::setenv("SYNC_DB_PATH", dir.str("db/merivo.db").c_str(), 1);
  auto cfg = Load(paths);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message;
  EXPECT_EQ(cfg->Mode, "server");          // executable's .env wins over data/.env
  EXPECT_EQ(cfg->BindHost, "0.0.0.0");     // data/.env wins over the working folder's
  EXPECT_EQ(cfg->Port, "6000");            // blanks trimmed, one pair of quotes removed
  EXPECT_EQ(cfg->AdminPassword, "s3 cr=t");
  EXPECT_EQ(cfg->DBPath, dir.str("db/merivo.db"));
}

TEST_F(ConfigTest, AdminApiSettingsComeFromTheEnvironmentAndTheEnvFiles) {
  ::setenv("SYNC_LOCAL_TOKEN", "tok", 1);
  writeFile(dir.path() / "work/.env", "SYNC_DEV_FRONTEND_PORT=5173\nCORS_ORIGINS=http://a.test, http://b.test\n");
  ::setenv("SYNC_DB_PATH", dir.str("db/merivo.db").c_str(), 1);
  auto cfg = Load(paths);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message;
  EXPECT_EQ(cfg->LocalToken, "tok");
  EXPECT_EQ(cfg->DevFrontendPort, "5173");
  // The list of origins is kept as one string, exactly as written, blank included.
  EXPECT_EQ(cfg->CorsOrigins, "http://a.test, http://b.test");
}

TEST_F(ConfigTest, AVariableSetEmptyIsPresentAndYieldsTheDefault) {
  ::setenv("SYNC_PORT", "", 1);
  // The empty SYNC_PORT in the environment counts as set, so the 7000 here is not applied. Only
  // afterwards does the empty value turn into the default 5030.
  writeFile(dir.path() / "work/.env", "SYNC_PORT=7000\nLIVANTO_CFG_TEST=from-file\n");
  ::setenv("SYNC_DB_PATH", dir.str("db/merivo.db").c_str(), 1);
  auto cfg = Load(paths);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->Port, "5030");
  // Variables that other components read arrive through the environment.
  EXPECT_STREQ(std::getenv("LIVANTO_CFG_TEST"), "from-file");
}

TEST_F(ConfigTest, PortMustBeADecimalInteger) {
  // Only the form is checked: an optional sign, then decimal digits and nothing else. Range is
  // not, so 99999 and -1 pass, while a leading blank or a lone "+" fails.
  struct Case {
    const char* value;
    bool ok;
  } cases[] = {{"+80", true}, {"99999", true}, {"-1", true}, {"80a", false}, {" 80", false}, {"+", false},
               {"0x50", false}};
  ::setenv("SYNC_DB_PATH", dir.str("db/merivo.db").c_str(), 1);
  for (const auto& c : cases) {
    ::setenv("SYNC_PORT", c.value, 1);
    auto cfg = Load(paths);
    EXPECT_EQ(cfg.has_value(), c.ok) << c.value;
    // The check above is not fatal, so cfg is tested again before its error is read.
    if (!c.ok && !cfg) {
      EXPECT_EQ(cfg.error().message, fmt::format("SYNC_PORT inválido: \"{}\"", c.value));
    }
  }
}

TEST_F(ConfigTest, MismatchedQuotesStayAndAPortErrorCreatesNothing) {
  // The value opens with a single quote and closes with a double one, so both stay and the port is
  // invalid. The message escapes the inner double quote.
  writeFile(dir.path() / "work/.env", "SYNC_PORT='6000\"\n");
  auto cfg = Load(paths);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message, "SYNC_PORT inválido: \"'6000\\\"\"");
  // The port is checked before any folder or key is made, so a failed start leaves no trace.
  EXPECT_FALSE(fs::exists(dir.path() / "app/data"));
}

TEST_F(ConfigTest, DatabasePathRules) {
  // A relative dbVar is taken from the working folder and an absolute one as it stands. Only an
  // empty one depends on where the executable lies. The "SysTmp" case shows that the temporary
  // folder is matched without regard to letter case.
  struct Case {
    std::string exe;
    std::string dbVar;
    std::string want;
  } cases[] = {
      {dir.str("app/merivo"), "", dir.str("app/data/merivo.db")},
      {dir.str("app/merivo"), "rel/x.db", dir.str("work/rel/x.db")},
      {dir.str("app/merivo"), dir.str("abs/y.db"), dir.str("abs/y.db")},
      // Run from inside the temporary folder, or from the build's scratch area,
      // or with no known executable: the working folder keeps the database.
      {dir.str("systmp/go/merivo"), "", dir.str("work/merivo.db")},
      {dir.str("SysTmp/x/merivo"), "", dir.str("work/merivo.db")},
      {dir.str("app/CMakeFiles/CMakeTmp/merivo"), "", dir.str("work/merivo.db")},
      {"", "", dir.str("work/merivo.db")},
  };
  for (const auto& c : cases) {
    ConfigPaths p = paths;
    p.exePath = c.exe;
    auto db = resolveDBPath(c.dbVar, p);
    ASSERT_TRUE(db.has_value()) << c.exe;
    EXPECT_EQ(*db, c.want) << c.exe << " " << c.dbVar;
    // Resolving the path also creates the folder that will hold the database.
    EXPECT_TRUE(fs::is_directory(fs::path(*db).parent_path()));
  }
  // A sibling that merely starts with the temporary folder's name is installed.
  ConfigPaths p = paths;
  // The comparison goes by whole folder names: "systmp2" begins with "systmp" but does not lie
  // inside it.
  p.exePath = dir.str("systmp2/merivo");
  EXPECT_EQ(installedDataDir(p), dir.str("systmp2/data"));
}

TEST_F(ConfigTest, DatabaseFolderThatCannotBeCreatedIsAConfigurationError) {
  // A plain file in the middle of the path makes mkdir fail for any user, root included, which
  // removing permissions would not.
  writeFile(dir.path() / "blocker", "a file, not a folder");
  ::setenv("SYNC_DB_PATH", dir.str("blocker/sub/merivo.db").c_str(), 1);
  auto cfg = Load(paths);
  ASSERT_FALSE(cfg.has_value());
  // Only the start is compared, since the rest of the message carries the system's own wording.
  EXPECT_EQ(cfg.error().message.rfind("resolver SYNC_DB_PATH: mkdir " + dir.str("blocker"), 0), 0u)
      << cfg.error().message;
}

TEST_F(ConfigTest, KeyFromTheVariableIsCheckedAndNeverWrittenToDisk) {
  ::setenv("SYNC_DB_PATH", dir.str("db/merivo.db").c_str(), 1);
  // The text is decoded first and its length checked second: 16 bytes decode well but are too few,
  // and "*" is the bad byte at offset 3. The valid key has to stay last, because the variable
  // keeps it for the LoadEncryptionKey call below.
  struct Case {
    std::string value;
    std::string error;
  } cases[] = {
      {base64Encode(std::string(16, 'k')), "resolver SYNC_ENCRYPTION_KEY: chave deve ter 32 bytes (got 16)"},
      {"not*base64", "resolver SYNC_ENCRYPTION_KEY: base64 inválido: illegal base64 data at input byte 3"},
      {key32(), ""},
  };
  for (const auto& c : cases) {
    ::setenv("SYNC_ENCRYPTION_KEY", c.value.c_str(), 1);
    auto cfg = Load(paths);
    if (c.error.empty()) {
      ASSERT_TRUE(cfg.has_value());
      EXPECT_EQ(cfg->EncryptionKey, std::string(32, '\x11'));
    } else {
      ASSERT_FALSE(cfg.has_value());
      EXPECT_EQ(cfg.error().message, c.error);
    }
  }
  // Not even the load that succeeded may leave a copy of the key on disk.
  EXPECT_FALSE(fs::exists(dir.path() / "db/encryption.key"));
  auto info = LoadEncryptionKey(paths);
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->fromEnv);
  EXPECT_EQ(info->path, "");
  EXPECT_EQ(info->keyBase64, key32());
}

TEST_F(ConfigTest, ExistingKeyFileIsReadTrimmedAndNeverReplaced) {
  const fs::path keyFile = dir.path() / "app/data/encryption.key";
  // The line break an editor may add is trimmed before decoding, and keyBase64 comes back without
  // it.
  writeFile(keyFile, key32() + "\r\n");
  auto info = LoadEncryptionKey(paths);
  ASSERT_TRUE(info.has_value()) << info.error().message;
  EXPECT_FALSE(info->fromEnv);
  EXPECT_EQ(info->path, keyFile.string());
  EXPECT_EQ(info->keyBase64, key32());

  // Seven valid letters come before the "!", hence byte 7 in the message.
  writeFile(keyFile, "garbage!");
  auto cfg = Load(paths);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message, "resolver SYNC_ENCRYPTION_KEY: base64 inválido: illegal base64 data at input byte 7");
  // The damaged file is kept as it is. Writing a new key over it would end any chance of repairing
  // the old one.
  EXPECT_EQ(readFile(keyFile), "garbage!");
}

TEST_F(ConfigTest, UnreadableKeyFileStopsStartUp) {
  fs::create_directories(dir.path() / "app/data/encryption.key");  // a folder where the file should be
  // A key path that exists but cannot be read is an error, not a missing key, so no new key is
  // generated.
  auto cfg = Load(paths);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message.rfind("resolver SYNC_ENCRYPTION_KEY: read ", 0), 0u) << cfg.error().message;
}

TEST_F(ConfigTest, ConcurrentFirstStartsAgreeOnOneKey) {
  const std::string dbDir = dir.str("race");
  fs::create_directories(dbDir);
  // Declared after dbDir on purpose: a future from std::async waits for its thread when destroyed,
  // so an early return from a failed assertion still ends the threads before the string they refer
  // to is gone.
  std::vector<std::future<Result<ResolvedKey>>> runs;
  for (int i = 0; i < 8; ++i)
    runs.push_back(std::async(std::launch::async, [&] { return resolveEncryptionKey("", dbDir); }));
  // Equal keys collapse in the set, so a size of 1 means all eight callers agree.
  std::set<std::string> keys;
  for (auto& f : runs) {
    auto k = f.get();
    ASSERT_TRUE(k.has_value()) << k.error().message;
    keys.insert(k->key);
  }
  EXPECT_EQ(keys.size(), 1u);
  // A caller that loses the race must return the key on disk, not one it generated itself;
  // otherwise what it encrypts could not be read after a restart.
  EXPECT_EQ(readFile(fs::path(dbDir) / "encryption.key"), base64Encode(*keys.begin()));
}

TEST_F(ConfigTest, UploadAndJobSettingsAreReadOnceAtLoad) {
  ::setenv("SYNC_DB_PATH", dir.str("db/merivo.db").c_str(), 1);
  ::setenv("SYNC_CENTRAL_API_URL", " http://central.test:3090\t", 1);
  ::setenv("SYNC_AUTO_RECONCILE", "off", 1);
  ::setenv("SYNC_NIGHTLY_RESYNC_ENTITIES", "", 1);
  writeFile(dir.path() / "work/.env", "SYNC_BATCH_SIZE=+750\nSYNC_NIGHTLY_RESYNC_WINDOW=1-5\n");
  auto cfg = Load(paths);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message;
  EXPECT_EQ(cfg->BatchSize, 750);
  EXPECT_EQ(cfg->CentralAPIURL, "http://central.test:3090");  // surrounding blanks trimmed
  // Settings is a lookup by variable name. It returns nullopt for a variable that was unset at
  // load and an empty string for one set empty, and the two must not be merged.
  ASSERT_TRUE(cfg->Settings);
  EXPECT_EQ(cfg->Settings("SYNC_AUTO_RECONCILE"), "off");
  EXPECT_EQ(cfg->Settings("SYNC_NIGHTLY_RESYNC_WINDOW"), "1-5");   // from the .env file
  EXPECT_EQ(cfg->Settings("SYNC_NIGHTLY_RESYNC_ENTITIES"), "");    // set empty is not unset
  EXPECT_EQ(cfg->Settings("SYNC_NIGHTLY_RESYNC"), std::nullopt);
  // What the jobs read is what stood at load, whatever the environment does later.
  ::setenv("SYNC_AUTO_RECONCILE", "on", 1);
  ::setenv("SYNC_NIGHTLY_RESYNC", "off", 1);
  EXPECT_EQ(cfg->Settings("SYNC_AUTO_RECONCILE"), "off");
  EXPECT_EQ(cfg->Settings("SYNC_NIGHTLY_RESYNC"), std::nullopt);
}

TEST_F(ConfigTest, WithoutUploadVariablesTheDefaultsHold) {
  ::setenv("SYNC_DB_PATH", dir.str("db/merivo.db").c_str(), 1);
  ::setenv("SYNC_CENTRAL_API_URL", "  ", 1);
  // A URL of blanks only is trimmed to nothing and counts as not configured.
  auto cfg = Load(paths);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message;
  EXPECT_EQ(cfg->BatchSize, 500);
  EXPECT_EQ(cfg->CentralAPIURL, "");
  ::setenv("SYNC_ENV", "Development", 1);
  // SYNC_ENV is compared without regard to case, so "Development" raises the default batch from
  // 500 to 5000.
  cfg = Load(paths);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->BatchSize, 5000);
}

TEST(ResolveBatchSize, ReadsTheVariables) {
  // A null pointer stands for an unset variable. A usable size wins whatever the environment.
  // Otherwise development gives 5000 and anything else 500. Sizes that are not positive, have a
  // leading blank or do not fit are passed over without an error: "-3" in development gives 5000,
  // "99999999999" gives 500.
  struct Case { const char* size; const char* env; int want; };
  const Case cases[] = {
      {"250", nullptr, 250},       {"250", "development", 250}, {" 250", nullptr, 500},
      {"0", "development", 5000},  {"-3", "DeVeLoPmEnT", 5000}, {"abc", "production", 500},
      {nullptr, nullptr, 500},     {"", "development", 5000},   {"99999999999", nullptr, 500},
  };
  for (const Case& c : cases)
    EXPECT_EQ(resolveBatchSize(c.size, c.env), c.want) << (c.size ? c.size : "<unset>") << " / "
                                                        << (c.env ? c.env : "<unset>");
}


TEST(Base64, DecodesStrictlyAndNamesTheBadByte) {
  // Line breaks are skipped. An unpadded last group is reported at its start, so "YWJjZA" fails at
  // 4. Missing padding is reported at the end of the input, so "YQ=" fails at 3. Data after the
  // padding is reported at its first byte, and "-" from the URL-safe alphabet is refused.
  struct Case {
    std::string in;
    std::string out;
    std::string error;
  } cases[] = {
      {"", "", ""},
      {"YWJj", "abc", ""},
      {"YWI=", "ab", ""},
      {"YQ==", "a", ""},
      {"YW\nJj\n", "abc", ""},
      {"YWJ", "", "illegal base64 data at input byte 0"},
      {"YWJjZA", "", "illegal base64 data at input byte 4"},
      {"YQ=", "", "illegal base64 data at input byte 3"},
      {"YQ==YQ==", "", "illegal base64 data at input byte 4"},
      {"Y===", "", "illegal base64 data at input byte 1"},
      {"YW-j", "", "illegal base64 data at input byte 2"},
  };
  for (const auto& c : cases) {
    auto r = base64Decode(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, c.out);
      // Encoding puts in no line breaks, so only input without them can come back unchanged.
      if (c.in.find('\n') == std::string::npos) {
        EXPECT_EQ(base64Encode(*r), c.in);
      }
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().message, c.error) << c.in;
    }
  }
}

}  // namespace
}  // namespace livanto
