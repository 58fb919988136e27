/*
 * Follows an update through the updater: download into ".update" beside the executable, check of
 * size and SHA-256, a marker for the pending update, and the start of the applier. The marker
 * joins two program starts, since the downloading run writes it and the next start, when it runs
 * the named version, turns it into the record that the health answer shows. The fixture's launcher
 * only notes the command line; the last case replaces it with the platform's own and runs a
 * script. Other cases cover refused downloads, repeated triggers and the rule that decides whether
 * an announced update starts.
 */
#include "central/updater.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "admin/update_health.h"
#include "central/heartbeat_dispatcher.h"
#include "central/http_client.h"
#include "platform/service.h"
#include "support/central_fake.h"
#include "support/manual_ticker.h"
#include "support/worker_env.h"

namespace livanto {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::CentralFake;
using testing::FakeReply;

// Gives lowercase hex with two digits for each byte, so a byte of 10 becomes "0a" and the text is
// always 64 characters long.
std::string sha256Hex(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  std::string hex;
  for (unsigned char c : d) hex += fmt::format("{:02x}", c);
  return hex;
}

// The mask drops the file type and keeps the permission bits. A missing file gives 0, because the
// struct starts zeroed, and so matches none of the expected modes.
unsigned modeOf(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper() is undefined for negative values, which
  // a plain char can hold.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class UpdaterTest : public ::testing::Test {
 protected:
  // The updater is told of the executable through a symbolic link in another directory. Staging
  // must still happen in bin/, beside the real file, so a path left unresolved would show up under
  // link/.
  void SetUp() override {
    fs::create_directories(binDir);
    std::ofstream(binDir / "merivo") << "OLD";
    fs::create_directories(env.dir.path() / "link");
    fs::create_symlink(binDir / "merivo", env.dir.path() / "link" / "merivo");
  }

  UpdaterDeps deps() {
    // The path callback answers with the link, the launcher reports pid 4242 or an error, the
    // running version is 1.0.75, and the clock stands still so that the time in the applied record
    // can be compared exactly.
    return UpdaterDeps{env.logger, http,
                       [this] { return std::optional<std::string>((env.dir.path() / "link" / "merivo").string()); },
                       [this](const std::vector<std::string>& argv, const std::string& wd) -> Result<int> {
                         // A triggered update works in the background, so the launcher may run on
                         // another thread than the test's.
                         std::lock_guard lk(mu);
                         starts.push_back({argv, wd});
                         if (startFails) return fail("exec format error");
                         return 4242;
                       },
                       "1.0.75",
                       [] { return std::chrono::system_clock::from_time_t(1767225600); }};
  }

  // Registers the body as the standing reply and returns a spec that fits it. With no digest
  // given, the right one is computed; a size of 0 means that none was announced and the length is
  // not checked.
  UpdateSpec serve(const std::string& body, std::string digest = "", std::int64_t size = 0) {
    fake.always("GET", "/dl/merivo", FakeReply::text(200, body, "application/octet-stream"));
    return UpdateSpec{fake.baseURL() + "/dl/merivo", digest.empty() ? sha256Hex(body) : digest, "1.1.0", size};
  }

  struct Start {
    std::vector<std::string> argv;
    std::string workDir;
  };
  std::vector<Start> startsSeen() {
    std::lock_guard lk(mu);
    return starts;
  }

  testing::WorkerEnv env;
  // Both paths are built from members declared above them, so this order of declaration matters.
  fs::path binDir = env.dir.path() / "bin";
  fs::path stage = binDir / ".update";
  CentralFake fake;
  HttpClient http;
  std::mutex mu;
  std::vector<Start> starts;
  bool startFails = false;
};

TEST_F(UpdaterTest, HeartbeatAnnouncedAutoUpdateStagesVerifiesMarksAndStartsTheApplier) {
  const std::string binary = "#!NEW-BINARY\n" + std::string(100000, 'b');
  fake.always("GET", "/dl/merivo", FakeReply::redirect(302, fake.baseURL() + "/cdn/merivo"));
  fake.always("GET", "/cdn/merivo", FakeReply::text(200, binary, "application/octet-stream"));
  // The digest is announced in capitals while sha256Hex() writes lowercase, so the run passes only
  // if the comparison ignores case. The size is the real one: 13 characters of heading plus
  // 100000, hence 100013.
  json update = {{"latest", "1.1.0"},         {"min", "1.0.0"},
                 {"available", true},         {"required", false},
                 {"auto_update_enabled", true}, {"download_url", fake.baseURL() + "/dl/merivo"},
                 {"sha256", upper(sha256Hex(binary))}, {"size_bytes", binary.size()}};
  fake.always("POST", "/api/workers/7/heartbeat", FakeReply::json(200, {{"data", {{"update", update}}}}));
  ASSERT_TRUE(env.creds->Store(Credentials{"int-1", 7, "k", "", "", "", 0, fake.baseURL()}));

  UpdateState updates;
  Updater updater(deps());
  HeartbeatDispatcher hb(HeartbeatDeps{*env.store, env.logger, *env.creds, *env.machine, updates, http,
                                       [&](const UpdateState::Info& i) { maybeAutoUpdate(updater, i); },
                                       std::make_shared<testing::ManualTicker>()});
  hb.tick();
  // The heartbeats go first because their callback is what triggers the updater. Asked earlier,
  // the updater could be idle simply because it had not begun.
  hb.waitIdle();
  updater.waitIdle();

  EXPECT_EQ(modeOf(stage), 0700u);
  EXPECT_EQ(testing::readFile(stage / "merivo.new"), binary);
  // The applier is a second copy of the new binary, told apart by its name and the --apply-update
  // argument.
  EXPECT_EQ(testing::readFile(stage / "livanto-applier"), binary);
  EXPECT_EQ(modeOf(stage / "merivo.new"), 0700u);
  EXPECT_EQ(modeOf(stage / "livanto-applier"), 0700u);
  // The ".part" name belongs to a download in progress and must be gone once the file is complete.
  EXPECT_FALSE(fs::exists(stage / "merivo.new.part"));
  EXPECT_EQ(json::parse(testing::readFile(stage / "pending-update.json")), json({{"from", "1.0.75"}, {"to", "1.1.0"}}));
  EXPECT_EQ(modeOf(stage / "pending-update.json"), 0600u);

  auto s = startsSeen();
  ASSERT_EQ(s.size(), 1u);
  // The target is the running executable with its symbolic link resolved.
  EXPECT_EQ(s[0].argv, (std::vector<std::string>{(stage / "livanto-applier").string(), "--apply-update", "--target",
                                                 (binDir / "merivo").string(), "--source",
                                                 (stage / "merivo.new").string()}));
  EXPECT_EQ(s[0].workDir, stage.string());
  EXPECT_EQ(env.countLogs("[Updater] baixando versão 1.1.0 de " + fake.baseURL() + "/dl/merivo"), 1);
  EXPECT_EQ(env.countLogs("[Updater] sha256 verificado com sucesso"), 1);
  EXPECT_EQ(env.countLogs("[Updater] applier iniciado (pid=4242) — o serviço será reiniciado na nova versão 1.1.0"), 1);
  // No worker header travels with the download.
  EXPECT_FALSE(fake.requests("GET", "/dl/merivo").at(0).hasHeader("X-Worker-Key"));
}

TEST_F(UpdaterTest, RefusedAndFailedRunsLeaveNoDownloadBehind) {
  Updater updater(deps());
  struct Case {
    std::string name;
    UpdateSpec spec;
    std::string error;
  };
  const std::string body = "BINARY";
  // The body is 6 bytes long, so announced sizes of 7 and 3 test both sides. The three calls to
  // serve() register the same body on the same path, so they don't disturb each other. The error
  // texts are looked up as substrings.
  std::vector<Case> cases = {
      {"empty url", UpdateSpec{"", "ab", "1.1.0"}, "download_url vazio"},
      {"no digest", UpdateSpec{fake.baseURL() + "/dl/merivo", "", "1.1.0"}, "sha256"},
      {"plain http to another host", UpdateSpec{"http://dl.example/merivo", "ab", "1.1.0"}, "exige https"},
      {"not found", UpdateSpec{fake.baseURL() + "/missing", "ab", "1.1.0"}, "download: status 404 ao baixar"},
      {"wrong digest", serve(body, std::string(64, 'a')),
       "sha256 não confere (esperado " + std::string(64, 'a') + ", obtido " + sha256Hex(body) + ") — abortando"},
      {"short of the announced size", serve(body, "", 7), "download: tamanho não confere (esperado 7, obtido 6)"},
      {"beyond the announced size", serve(body, "", 3), "download: tamanho maior que o anunciado (3 bytes)"},
      // The status is judged first: a refusal's body longer than the file is no oversize.
      {"not found, its page longer than the file", UpdateSpec{fake.baseURL() + "/missing", "ab", "1.1.0", 2},
       "download: status 404 ao baixar"},
  };
  fake.always("GET", "/missing", FakeReply::text(404, "nope"));
  // The first address is on loopback and is accepted; the target of the redirect is plain HTTP
  // elsewhere. The rule about https must therefore be applied to the redirect too.
  fake.always("GET", "/hop", FakeReply::redirect(301, "http://dl.example/merivo"));
  cases.push_back({"redirect to plain http elsewhere", UpdateSpec{fake.baseURL() + "/hop", "ab", "1.1.0"}, "exige https"});
  for (const auto& c : cases) {
    // One updater serves all the cases, so a failed run must not keep the next from starting.
    auto r = updater.run(c.spec);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.name << ": " << r.error().message;
    EXPECT_FALSE(fs::exists(stage / "merivo.new")) << c.name;
    EXPECT_FALSE(fs::exists(stage / "merivo.new.part")) << c.name;
  }
  EXPECT_EQ(fake.count("GET", "/dl/merivo"), 3u);  // only the three served cases reached the server
  EXPECT_TRUE(startsSeen().empty());

  // Set only after the check that nothing was started, because the stub notes a call before it
  // fails. This download is sound, so the error comes from the launch alone.
  startFails = true;
  auto r = updater.run(serve(body));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "iniciar applier: exec format error");
}

TEST_F(UpdaterTest, OneUpdateAtATime) {
  const std::string body = "BIN";
  FakeReply held = FakeReply::text(200, body, "application/octet-stream");
  // Holding the reply keeps the first run busy while the second trigger arrives.
  held.gate = "dl";
  fake.enqueue("GET", "/dl/merivo", held);
  // Queued replies are used before this standing one. It carries the wrong content, so a second
  // download would be counted and would also fail its digest.
  fake.always("GET", "/dl/merivo", FakeReply::text(200, "CORRUPT", "application/octet-stream"));
  UpdateSpec spec{fake.baseURL() + "/dl/merivo", sha256Hex(body), "1.1.0"};

  Updater updater(deps());
  updater.TriggerAsync(spec);
  ASSERT_TRUE(fake.waitForGateWaiters("dl", 1));
  updater.TriggerAsync(spec);  // ignored while the first runs
  fake.openGate("dl");
  updater.waitIdle();
  EXPECT_EQ(fake.count("GET", "/dl/merivo"), 1u);
  EXPECT_EQ(startsSeen().size(), 1u);

  updater.TriggerAsync(spec);  // ignored after a successful run
  updater.waitIdle();
  EXPECT_EQ(fake.count("GET", "/dl/merivo"), 1u);

  // Needs a new updater, since the first one ignores triggers after its success; that memory
  // belongs to the object and not to the files on disk.
  Updater second(deps());
  second.TriggerAsync(spec);  // the standing reply has the wrong digest: the run fails...
  second.waitIdle();
  EXPECT_EQ(env.countLogs("[Updater] auto-update falhou: sha256 não confere"), 1);
  second.TriggerAsync(spec);  // ...and the next trigger tries again
  second.waitIdle();
  // One download by the first updater and two failed ones by the second.
  EXPECT_EQ(fake.count("GET", "/dl/merivo"), 3u);
}

TEST_F(UpdaterTest, NextStartConfirmsTheUpdateItNames) {
  Updater updater(deps());
  EXPECT_FALSE(updater.ConfirmApplied("1.1.0"));
  EXPECT_FALSE(updater.LastApplied());
  // SetUp() makes bin/ but not ".update", so marking must create that directory itself.
  ASSERT_TRUE(updater.MarkPending("1.0.75", "1.1.0"));

  // The marker names 1.1.0 and the program still running is 1.0.75. The marker has to stay, or the
  // later start of the new version could not confirm it.
  EXPECT_FALSE(updater.ConfirmApplied("1.0.75"));  // the old version still runs
  EXPECT_TRUE(fs::exists(stage / "pending-update.json"));

  confirmAppliedAtStart(updater, env.logger, "1.1.0");
  EXPECT_EQ(env.countLogs("[Update] auto-update aplicado com sucesso: 1.0.75 → 1.1.0"), 1);
  auto rec = updater.LastApplied();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->From, "1.0.75");
  EXPECT_EQ(rec->To, "1.1.0");
  EXPECT_EQ(rec->At, formatRFC3339Local(std::chrono::system_clock::from_time_t(1767225600)));
  EXPECT_FALSE(fs::exists(stage / "pending-update.json"));
  EXPECT_EQ(modeOf(stage / "applied-update.json"), 0600u);
  EXPECT_FALSE(updater.ConfirmApplied("1.1.0"));  // confirmed once only

  // A marker that can't be parsed confirms nothing and is deleted, so it is not met again at every
  // start.
  std::ofstream(stage / "pending-update.json") << "{not json";
  EXPECT_FALSE(updater.ConfirmApplied("1.1.0"));
  EXPECT_FALSE(fs::exists(stage / "pending-update.json"));

  // The record lacks its "at" field and so counts as no record.
  std::ofstream(stage / "applied-update.json") << R"({"from":"1","to":"2"})";
  EXPECT_FALSE(updater.LastApplied());
}

TEST_F(UpdaterTest, HealthShowsTheUpdateKeysOnceKnown) {
  json answer = {{"status", "ok"}};
  // With nothing known and nothing applied, no key is added, not even one with an empty or false
  // value.
  admin::addUpdateKeys(answer, UpdateState::View{}, std::nullopt);
  EXPECT_EQ(answer, json({{"status", "ok"}}));

  UpdateState state;
  UpdateState::Info info;
  info.Latest = "1.1.0";
  info.Min = "1.1.0";
  info.Available = true;
  info.Required = true;
  info.DownloadURL = "https://dl.example/m";
  state.Set(info);
  Updater updater(deps());
  // Confirming compares the running version with the marker's target only, so the same version on
  // both sides is enough to get a record.
  ASSERT_TRUE(updater.MarkPending("1.0.75", "1.0.75"));
  ASSERT_TRUE(updater.ConfirmApplied("1.0.75"));
  http::Router router;
  admin::registerHealthRoutes(router, admin::HealthDeps{.mode = "desktop",
                                                        .dbPath = "x.db",
                                                        .startedAt = admin::processStartTime(),
                                                        .now = {},
                                                        .sources = {std::make_shared<admin::UpdateHealth>(state, updater)}});
  http::Request req;
  req.method = "GET";
  req.path = "/api/v1/health";
  auto res = router.dispatch(req);
  ASSERT_EQ(res.status, 200);
  answer = json::parse(res.body);
  EXPECT_EQ(answer["status"], "healthy");
  EXPECT_EQ(answer["update_available"], true);
  EXPECT_EQ(answer["update_required"], true);
  EXPECT_EQ(answer["latest_version"], "1.1.0");
  EXPECT_EQ(answer["min_version"], "1.1.0");
  EXPECT_EQ(answer["download_url"], "https://dl.example/m");
  // Never set above, so this is the default; once an update is known, the key is there even when
  // it is false.
  EXPECT_EQ(answer["auto_update_enabled"], false);
  EXPECT_EQ(answer["auto_update_applied"]["from"], "1.0.75");
  EXPECT_EQ(answer["auto_update_applied"]["to"], "1.0.75");
  EXPECT_TRUE(answer["auto_update_applied"].contains("at"));
}

TEST(AutoUpdateRule, OnlyAllowedAvailableUpdatesWithAURLStart) {
  UpdateState::Info i;
  i.Available = true;
  i.AutoUpdateEnabled = false;
  i.DownloadURL = "https://x";
  i.SizeBytes = 9;
  i.Latest = "2";
  EXPECT_EQ(specFor(i).SizeBytes, 9);
  EXPECT_EQ(specFor(i).Version, "2");
  // Not allowed, not available, or no URL: no trigger at all (a trigger with an
  // unreachable URL would log a failure).
  testing::WorkerEnv env;
  HttpClient http;
  // The callbacks are empty because no case may get as far as calling them.
  Updater u(UpdaterDeps{env.logger, http, {}, {}, "", {}});
  // Each row breaks exactly one of the three conditions and meets the other two, so a condition
  // that went unchecked would let its row through and leave a line in the log.
  for (auto [allowed, available, url] : {std::tuple{false, true, "https://127.0.0.1:1/x"},
                                         std::tuple{true, false, "https://127.0.0.1:1/x"},
                                         std::tuple{true, true, ""}}) {
    i.AutoUpdateEnabled = allowed;
    i.Available = available;
    i.DownloadURL = url;
    maybeAutoUpdate(u, i);
    u.waitIdle();
  }
  EXPECT_EQ(env.countLogs("[Updater]"), 0);
}

// On systemd, stopping the service must not take the applier with it: the unit
// kills only the main process.
TEST(ApplierSurvivesServiceStop, ServiceUnitKillsOnlyTheMainProcess) {
  platform::ServiceDefinition def;
  def.name = "LivantoSync";
  def.executable = "/opt/livanto/merivo";
  auto svc = platform::SystemdService::New(def);
  ASSERT_TRUE(svc);
  // By default systemd kills every process in the unit's control group, and a process does not
  // leave that group by starting its own session. Detaching the applier is therefore not enough
  // without this setting.
  EXPECT_NE((*svc)->unitText().find("KillMode=process"), std::string::npos);
}

TEST_F(UpdaterTest, RealApplierStartsDetachedInASessionOfItsOwn) {
  // Stands in for the new binary and, being copied, for the applier. It reads its session id from
  // the sixth field of its /proc stat line, then writes its arguments and a summary line. The
  // output gets its final name by a rename, so the polling test can't see half of it. The relative
  // file names also depend on the applier being started inside the staging directory.
  const std::string script =
      "#!/bin/sh\n"
      "read -r pid comm state ppid pgrp sid rest < /proc/$$/stat\n"
      "{ printf '%s\\n' \"$@\"; echo \"pid=$$ sid=$sid cwd=$(pwd)\"; } > ran.tmp\n"
      "mv ran.tmp ran\n";
  UpdaterDeps d = deps();
  d.startDetached = {};  // the platform's posix_spawn + setsid
  Updater updater(std::move(d));
  ASSERT_TRUE(updater.run(serve(script)));
  const fs::path ran = stage / "ran";
  // run() does not wait for the applier to end, so the result is polled for, up to 200 times 50
  // ms, or about ten seconds.
  for (int i = 0; i < 200 && !fs::exists(ran); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(ran));
  std::istringstream lines(testing::readFile(ran));
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  // Five arguments, one per line, and the summary: --apply-update, --target, its path, --source,
  // its path. That puts the target's path at index 2 and the summary at 5.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0], "--apply-update");
  EXPECT_EQ(got[2], (binDir / "merivo").string());
  int pid = 0, sid = 0;
  char cwd[4096] = {0};
  // The width of 4095 leaves room for the terminating zero. %s stops at white space, so the
  // scratch path must not contain any.
  ASSERT_EQ(std::sscanf(got[5].c_str(), "pid=%d sid=%d cwd=%4095s", &pid, &sid, cwd), 3);
  EXPECT_EQ(pid, sid);  // session leader: the service's stop signal does not reach it
  EXPECT_EQ(fs::path(cwd), fs::canonical(stage));
}

}  // namespace
}  // namespace livanto
