/*
 * Derives an id for the computer from a chain of sources and caches it. ComputeMachineInfo takes
 * the first non-blank id file, and only if there is none does it list the network interfaces, pick
 * a hardware address and hash it with the host name. MachineIdentity runs that once under a lock
 * and then answers from its cache.
 */
#include "platform/machine_identity.h"

#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "base/text.h"

namespace livanto::platform {
namespace {

// A file that cannot be opened gives the same result as an empty one, so callers simply move on to
// their next source.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string systemHostname() {
  std::array<char, 256> buf{};
  // One byte less than the buffer is offered, so the zeroed last byte ends the string even if the
  // name was cut.
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return {};
  return std::string(buf.data());
}

}  // namespace

std::string ParseRegMachineGuid(std::string_view output) {
  std::size_t pos = 0;
  while (pos <= output.size()) {
    std::size_t end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(pos, end - pos);
    pos = end + 1;
    if (line.find("MachineGuid") == std::string_view::npos) continue;
    std::istringstream fields{std::string(line)};
    std::vector<std::string> parts;
    for (std::string f; fields >> f;) parts.push_back(f);
    // "MachineGuid REG_SZ ab-12" splits into three fields and gives "ab-12"; a line with the name
    // and type alone is passed over.
    if (parts.size() > 2) return std::string(trimBlanks(parts.back()));
  }
  return {};
}

std::string PrimaryHardwareAddress(const std::vector<NetInterface>& ifaces) {
  static constexpr std::string_view kVirtual[] = {"docker", "veth", "vmnet", "tun", "tap"};
  for (const auto& i : ifaces) {
    if (i.loopback || i.hardwareAddr.empty()) continue;
    const std::string name = asciiLower(i.name);
    bool isVirtual = std::any_of(std::begin(kVirtual), std::end(kVirtual),
                                 [&](std::string_view p) { return name.starts_with(p); });
    if (!isVirtual) return asciiLower(i.hardwareAddr);
  }
  return {};
}

std::vector<NetInterface> ListNetInterfaces() {
  std::vector<NetInterface> out;
  struct if_nameindex* list = if_nameindex();
  if (list == nullptr) return out;
  for (struct if_nameindex* p = list; p->if_index != 0 && p->if_name != nullptr; ++p) {
    NetInterface i;
    i.name = p->if_name;
    const std::string base = "/sys/class/net/" + i.name + "/";
    unsigned long flags = 0;
    try {
      // The kernel writes the flags in hexadecimal: "0x9" has the loopback bit 0x8 set. Unreadable
      // text leaves 0, so the interface counts as not loopback.
      flags = std::stoul(std::string(trimBlanks(readFile(base + "flags"))), nullptr, 16);
    } catch (const std::exception&) {
    }
    i.loopback = (flags & IFF_LOOPBACK) != 0;
    i.hardwareAddr = asciiLower(trimBlanks(readFile(base + "address")));
    out.push_back(std::move(i));
  }
  if_freenameindex(list);
  return out;
}

MachineInfo ComputeMachineInfo(const MachineSources& sources) {
  MachineInfo info;
  info.Hostname = std::string(trimBlanks(sources.hostname ? sources.hostname() : systemHostname()));
  for (const auto& path : sources.machineIDFiles) {
    std::string id(trimBlanks(readFile(path)));
    if (!id.empty()) {
      info.MachineID = id;
      info.MachineIDSource = "os";
      return info;
    }
  }
  const std::string mac = PrimaryHardwareAddress(sources.interfaces ? sources.interfaces() : ListNetInterfaces());
  // One of the two is enough: host "pc" without an address hashes "pc|".
  if (info.Hostname.empty() && mac.empty()) {
    info.MachineIDSource = "unknown";
    return info;
  }
  const std::string seed = info.Hostname + "|" + mac;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), digest);
  std::string hex;
  // Half of the 32-byte digest, two digits a byte, makes 32 characters.
  for (int i = 0; i < 16; ++i) hex += fmt::format("{:02x}", digest[i]);
  info.MachineID = hex;
  info.MachineIDSource = "fallback_mac";
  return info;
}

MachineIdentity::MachineIdentity(MachineSources sources) : sources_(std::move(sources)) {}

MachineInfo MachineIdentity::Get() {
  {
    std::shared_lock lk(mu_);
    if (cached_) return *cached_;
  }
  std::unique_lock lk(mu_);
  // Checked again because another thread may have filled the cache between the two locks. The
  // sources run under the exclusive lock, so they must not call Get() on this object.
  if (!cached_) cached_ = ComputeMachineInfo(sources_);
  return *cached_;
}

}  // namespace livanto::platform
