/*
 * Checks how a machine's id is found: parsing registry query output, picking a network address,
 * and falling from one source to the next. ComputeMachineInfo gets a MachineSources built from
 * temporary files and lambdas, so its result does not depend on the host that runs the test. That
 * test changes the files step by step, each step taking away the source that answered before, so
 * its order matters. The last test uses the default sources and therefore asserts only what holds
 * on any machine.
 */
#include "platform/machine_identity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "support/temp_dir.h"

namespace livanto::platform {
namespace {

// Builds the expected fallback id separately from the code under test: the first 16 of the 32
// digest bytes, two hex digits each, which gives 32 characters, as long as the ids in the files.
std::string sha256Hex32(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  std::string hex;
  for (int i = 0; i < 16; ++i) hex += fmt::format("{:02x}", d[i]);
  return hex;
}

// The temporary stream closes at the end of the statement, so the next read sees the whole text.
void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(RegMachineGuid, ParsesTheValueLine) {
  struct Case {
    std::string output, guid;
  } cases[] = {
      {"\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n    MachineGuid    REG_SZ    "
       "3f2504e0-4f89-11d3-9a0c-0305e82c3301\r\n\r\n",
       "3f2504e0-4f89-11d3-9a0c-0305e82c3301"},
      {"MachineGuid REG_SZ\nMachineGuid REG_SZ abc\n", "abc"},  // first line with more than two fields
      {"ERROR: The system was unable to find the specified registry key or value.\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRegMachineGuid(c.output), c.guid);
}

TEST(PrimaryHardwareAddress, SkipsLoopbackVirtualAndAddresslessInterfaces) {
  // Each of the six entries before eth0 must be passed over, and eth1 shows that the first usable
  // one wins. VETH12 checks that names are matched without regard to case.
  std::vector<NetInterface> ifaces = {
      {"lo", true, "00:00:00:00:00:00"},
      {"docker0", false, "02:42:ac:11:00:02"},
      {"VETH12", false, "aa:aa:aa:aa:aa:aa"},
      {"tun0", false, ""},
      {"wg0", false, ""},
      {"tap1", false, "bb:bb:bb:bb:bb:bb"},
      {"eth0", false, "52:54:00:AB:CD:EF"},
      {"eth1", false, "11:11:11:11:11:11"},
  };
  // The address comes back in lower case, so a hash built on it does not change with the spelling.
  EXPECT_EQ(PrimaryHardwareAddress(ifaces), "52:54:00:ab:cd:ef");
  EXPECT_EQ(PrimaryHardwareAddress({{"lo", true, "00:00:00:00:00:00"}, {"vmnet8", false, "cc:cc:cc:cc:cc:cc"}}), "");
}

TEST(MachineInfoSources, OsIdThenFallbackThenUnknown) {
  testing::TempDir dir;
  const std::string etc = dir.file("machine-id"), dbus = dir.file("dbus-machine-id");
  // The lambdas hold copies of host and ifaces, so the sources stay valid after this call returns.
  auto sources = [&](std::string host, std::vector<NetInterface> ifaces) {
    MachineSources s;
    s.machineIDFiles = {etc, dbus};
    s.hostname = [host] { return host; };
    s.interfaces = [ifaces] { return ifaces; };
    return s;
  };
  const std::vector<NetInterface> eth = {{"eth0", false, "52:54:00:ab:cd:ef"}};
  const std::vector<NetInterface> virt = {{"lo", true, "00:00:00:00:00:00"}, {"docker0", false, "02:42:00:00:00:01"}};

  write(etc, "0123456789abcdef0123456789abcdef\n");
  EXPECT_EQ(ComputeMachineInfo(sources("  pdv-01 \n", eth)),
            (MachineInfo{"pdv-01", "0123456789abcdef0123456789abcdef", "os"}));

  write(etc, "\n");  // empty: the dbus copy is next
  write(dbus, "feedfacefeedfacefeedfacefeedface");
  EXPECT_EQ(ComputeMachineInfo(sources("pdv-01", eth)).MachineID, "feedfacefeedfacefeedfacefeedface");

  // The first file still holds only a newline, so with this one gone no file gives an id.
  std::filesystem::remove(dbus);
  EXPECT_EQ(ComputeMachineInfo(sources("pdv-01", eth)),
            (MachineInfo{"pdv-01", sha256Hex32("pdv-01|52:54:00:ab:cd:ef"), "fallback_mac"}));
  // Only loopback or virtual interfaces: the host name alone still yields an id.
  EXPECT_EQ(ComputeMachineInfo(sources("pdv-01", virt)),
            (MachineInfo{"pdv-01", sha256Hex32("pdv-01|"), "fallback_mac"}));
  // Without a host name and an address nothing is left to tell machines apart, so no hash is made.
  EXPECT_EQ(ComputeMachineInfo(sources("", virt)), (MachineInfo{"", "", "unknown"}));
}

TEST(MachineIdentity, ComputesOncePerObject) {
  std::atomic<int> calls{0};
  MachineSources s;
  // With no files to read, a computation has to ask for the host name, which makes calls a count
  // of computations.
  s.machineIDFiles = {};
  s.hostname = [&] {
    ++calls;
    return std::string("h");
  };
  s.interfaces = [] { return std::vector<NetInterface>{}; };
  MachineIdentity id(s);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { EXPECT_EQ(id.Get().MachineIDSource, "fallback_mac"); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(calls.load(), 1);
}

TEST(MachineIdentity, RealMachineGivesAnIdentity) {
  MachineIdentity id;
  auto info = id.Get();
  EXPECT_FALSE(info.MachineIDSource.empty());
  if (info.MachineIDSource != "unknown") {
    EXPECT_FALSE(info.MachineID.empty());
  }
}

}  // namespace
}  // namespace livanto::platform
