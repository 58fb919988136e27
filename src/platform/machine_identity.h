#pragma once
// The identity of this computer that enrolment and every heartbeat send along:
// host name, machine id and where the id came from. On Linux the operating
// system's id is /etc/machine-id (then /var/lib/dbus/machine-id), source "os";
// else the first 16 bytes of SHA-256(host name + "|" + primary hardware address)
// in hexadecimal, source "fallback_mac"; else an empty id, source "unknown".
//
// MachineIdentity computes it once and hands out copies for the life of the
// object (the Server owns one for the process); safe from any thread.
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace livanto::platform {

struct MachineInfo {
  std::string Hostname;
  std::string MachineID;
  std::string MachineIDSource;  // "os", "fallback_mac" or "unknown"
  bool operator==(const MachineInfo&) const = default;
};

struct NetInterface {
  std::string name;
  bool loopback = false;
  std::string hardwareAddr;  // "aa:bb:..." lower-case; "" when the interface has none
};

// Where the identity is read from; tests replace each source.
struct MachineSources {
  std::vector<std::string> machineIDFiles{"/etc/machine-id", "/var/lib/dbus/machine-id"};
  std::function<std::string()> hostname;                   // default: gethostname
  std::function<std::vector<NetInterface>()> interfaces;   // default: the kernel's list, in index order
};

// The GUID in the output of `reg query HKLM\SOFTWARE\Microsoft\Cryptography /v
// MachineGuid`: the last field of the first line that names MachineGuid and has
// more than two fields; "" when there is none. Kept for the Windows source.
std::string ParseRegMachineGuid(std::string_view output);

// The first interface, in the given order, that is not loopback, has a hardware
// address, and whose lower-cased name does not begin with docker, veth, vmnet,
// tun or tap; "" when none qualifies.
std::string PrimaryHardwareAddress(const std::vector<NetInterface>& ifaces);

MachineInfo ComputeMachineInfo(const MachineSources& sources);

// The kernel's interfaces with their loopback flag and hardware address.
std::vector<NetInterface> ListNetInterfaces();

class MachineIdentity {
 public:
  explicit MachineIdentity(MachineSources sources = {});
  MachineInfo Get();

 private:
  MachineSources sources_;
  std::shared_mutex mu_;
  std::optional<MachineInfo> cached_;
};

}  // namespace livanto::platform
