/*
 * Tests SystemdService without touching the host's services: commands go to a RecordingRunner,
 * which notes each command line and answers with scripted results, and units are written to a
 * scratch folder. After an operation the tests look at the commands and their order, the unit file
 * left behind, or the text of the error. The Run test passes hooks and a waitForEnd that write
 * into one list, so their order can be compared.
 */
#include "platform/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/recording_runner.h"
#include "support/scratch_dir.h"

namespace livanto::platform {
namespace {

using livanto::testing::readFile;
using livanto::testing::RecordingRunner;
using livanto::testing::ScratchDir;

ServiceDefinition agentDefinition(std::string exe = "/opt/livanto/merivo") {
  ServiceDefinition d;
  d.name = "LivantoSync";
  d.displayName = "Livanto Sync";
  d.description = "Orbelia - Sincronizador (Livanto) — integra NorvixERP com a API central da Orbelia.";
  d.delayedAutoStart = true;
  d.executable = std::move(exe);
  return d;
}

class SystemdServiceTest : public ::testing::Test {
 protected:
  // Builds a service on the fixture's runner and folder. The 300 ms limit and the 1 ms poll keep
  // the tests of Stop short.
  std::unique_ptr<SystemdService> make(ServiceDefinition def = agentDefinition()) {
    SystemdOptions o;
    o.runner = runner;
    o.unitDir = dir.str("units");
    o.stopTimeout = std::chrono::milliseconds(300);
    o.pollInterval = std::chrono::milliseconds(1);
    auto s = SystemdService::New(std::move(def), o);
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
  }
  ScratchDir dir;
  // Shared with the service through the options, so a test can script answers before a call and
  // read the recorded commands after it.
  std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
};

TEST_F(SystemdServiceTest, InstallWritesTheUnitAndEnablesIt) {
  auto s = make();
  ASSERT_TRUE(s->Install().has_value());
  const std::string unit = readFile(dir.path() / "units" / "LivantoSync.service");
  // Compared in full, so a change to any directive shows up here. StartLimitIntervalSec=0 turns
  // off systemd's start rate limit, which lets restarts go on every 60 seconds without end, and
  // KillMode=process makes a stop signal only the main process and leave its children running.
  EXPECT_EQ(unit,
            "[Unit]\n"
            "Description=Orbelia - Sincronizador (Livanto) — integra NorvixERP com a API central da Orbelia.\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "StartLimitIntervalSec=0\n"
            "\n[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/opt/livanto/merivo\"\n"
            "Restart=on-failure\n"
            "RestartSec=60\n"
            "KillMode=process\n"
            "\n[Install]\n"
            "WantedBy=multi-user.target\n");
  struct stat st{};
  ASSERT_EQ(::stat((dir.path() / "units" / "LivantoSync.service").c_str(), &st), 0);
  // The mask drops the file type bits. Everyone may read the unit, but only its owner may write
  // it.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The reload comes first, so that systemd knows the new file before it is asked to enable it.
  EXPECT_EQ(runner->calls(),
            (std::vector<std::string>{"systemctl daemon-reload", "systemctl enable LivantoSync.service"}));
}

TEST_F(SystemdServiceTest, ExecStartQuotesWhatSystemdWouldInterpret) {
  // In the unit '%' starts a specifier and '$' a variable, so both are doubled, while backslashes
  // and quotes get a backslash in front. Each argument is quoted on its own, so the space in "my
  // apps" does not split the path.
  auto def = agentDefinition("/opt/my apps/50%/$HOME\\merivo");
  def.arguments = {"--mode", "a \"b\""};
  auto s = make(def);
  EXPECT_NE(s->unitText().find("ExecStart=\"/opt/my apps/50%%/$$HOME\\\\merivo\" \"--mode\" \"a \\\"b\\\"\"\n"),
            std::string::npos)
      << s->unitText();
  // A line break would end ExecStart and turn the rest of the path into a directive of its own, so
  // New refuses the definition.
  auto bad = agentDefinition("/opt/x\nExecStartPre=/bin/evil");
  EXPECT_FALSE(SystemdService::New(bad, {}).has_value());
}

TEST_F(SystemdServiceTest, SecondInstallFailsWithoutTouchingTheUnit) {
  auto s = make();
  ASSERT_TRUE(s->Install().has_value());
  auto r = s->Install();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "service LivantoSync already exists");
  // Both commands belong to the first install; the second one ends before it runs any.
  EXPECT_EQ(runner->calls().size(), 2u);
}

TEST_F(SystemdServiceTest, FailedEnableRemovesTheUnitAgain) {
  runner->script("systemctl enable LivantoSync.service", {{1, "Failed to enable unit: Access denied\n"}});
  auto s = make();
  auto r = s->Install();
  ASSERT_FALSE(r.has_value());
  // The error joins the command line, the exit status and the command's output without its final
  // newline.
  EXPECT_EQ(r.error().message, "systemctl enable LivantoSync.service: exit status 1: Failed to enable unit: Access denied");
  // A unit left behind would make the next Install fail with "already exists".
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "units" / "LivantoSync.service"));
}

TEST_F(SystemdServiceTest, UninstallDisablesRemovesAndReloads) {
  auto s = make();
  auto r = s->Uninstall();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "service LivantoSync is not installed");
  ASSERT_TRUE(s->Install().has_value());
  ASSERT_TRUE(s->Uninstall().has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "units" / "LivantoSync.service"));
  auto calls = runner->calls();
  // The refused Uninstall at the top ran nothing, so calls 0 and 1 are Install's, and 2 and 3
  // belong to the Uninstall that worked. The reload goes last so that systemd drops the removed
  // unit.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2], "systemctl disable LivantoSync.service");
  EXPECT_EQ(calls[3], "systemctl daemon-reload");
}

TEST_F(SystemdServiceTest, StartReportsTheExitStatusAndOutput) {
  runner->script("systemctl start LivantoSync.service", {{5, "Failed to start LivantoSync.service: Unit not found.\n"}});
  auto s = make();
  auto r = s->Start();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "systemctl start LivantoSync.service: exit status 5: Failed to start LivantoSync.service: Unit not found.");
}

TEST_F(SystemdServiceTest, StopWaitsForTheStoppedState) {
  // Each poll takes the next answer. "deactivating" still counts as running, so the wait ends only
  // at the third, whose exit status 3 is not treated as an error.
  runner->script("systemctl is-active LivantoSync.service",
                 {{0, "active\n"}, {0, "deactivating\n"}, {3, "inactive\n"}});
  auto s = make();
  ASSERT_TRUE(s->Stop().has_value());
  // With --no-block systemctl returns at once, so the length of the wait is set by stopTimeout and
  // not by systemctl.
  EXPECT_EQ(runner->calls(), (std::vector<std::string>{"systemctl stop --no-block LivantoSync.service",
                                                       "systemctl is-active LivantoSync.service",
                                                       "systemctl is-active LivantoSync.service",
                                                       "systemctl is-active LivantoSync.service"}));
}

TEST_F(SystemdServiceTest, StopGivesUpWhenTheServiceNeverStops) {
  // No stopped state is ever scripted, so the time limit has to end the wait.
  runner->script("systemctl is-active LivantoSync.service", {{0, "active\n"}});
  auto s = make();
  auto r = s->Stop();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("did not stop"), std::string::npos);
}

TEST_F(SystemdServiceTest, StatusMapsTheUnitStates) {
  struct Case {
    const char* out;
    ServiceStatus want;
  } cases[] = {{"active\n", ServiceStatus::Running},     {"activating\n", ServiceStatus::Running},
               {"deactivating\n", ServiceStatus::Running}, {"inactive\n", ServiceStatus::Stopped},
               {"failed\n", ServiceStatus::Stopped},       {"garbage\n", ServiceStatus::Unknown}};
  auto s = make();
  for (const auto& c : cases) {
    // Every case has exit status 3, even "active", which shows that the state is read from the
    // output alone. A word that is not known gives Unknown and no error.
    runner->script("systemctl is-active LivantoSync.service", {{3, c.out}});
    auto st = s->Status();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(*st, c.want) << c.out;
  }
}

// Notes the order of the calls. Stop always fails, with a text that the test can recognise when
// Run hands it on.
struct RecordingHooks : ServiceHooks {
  std::vector<std::string> seen;
  bool failStart = false;
  Result<> Start() override {
    seen.push_back("start");
    if (failStart) return fail("no start");
    return {};
  }
  Result<> Stop() override {
    seen.push_back("stop");
    return fail("shutdown timed out");
  }
};

TEST(SystemdServiceRun, StartsWaitsThenStopsAndReturnsTheStopResult) {
  SystemdOptions o;
  o.runner = std::make_shared<RecordingRunner>();
  RecordingHooks hooks;
  // Returns at once in place of a real wait, and writes to the hooks' own list so that its
  // position between start and stop can be seen.
  o.waitForEnd = [&] { hooks.seen.push_back("wait"); };
  auto s = SystemdService::New(agentDefinition(), o);
  ASSERT_TRUE(s.has_value());
  auto r = (*s)->Run(hooks);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "shutdown timed out");
  EXPECT_EQ(hooks.seen, (std::vector<std::string>{"start", "wait", "stop"}));

  RecordingHooks failing;
  failing.failStart = true;
  // The options are reused, so the wait must be pointed at the second list; otherwise a wrong wait
  // after the failed start would go into the first one unnoticed.
  o.waitForEnd = [&] { failing.seen.push_back("wait"); };
  auto s2 = SystemdService::New(agentDefinition(), o);
  EXPECT_FALSE((*s2)->Run(failing).has_value());
  // After a failed Start, Run neither waits nor calls Stop.
  EXPECT_EQ(failing.seen, (std::vector<std::string>{"start"}));
}

TEST(SystemdServiceNew, RefusesADefinitionWithoutNameOrExecutable) {
  auto d = agentDefinition("");
  auto r = SystemdService::New(d, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "service executable path is empty");
  // Starts again from a complete definition, so that the name is the one thing missing.
  d = agentDefinition();
  d.name.clear();
  EXPECT_FALSE(SystemdService::New(d, {}).has_value());
}

}  // namespace
}  // namespace livanto::platform
