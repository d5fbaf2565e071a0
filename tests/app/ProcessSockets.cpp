#include "app/ProcessSockets.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

/// The inodes of `pid`'s open sockets, from the links of /proc/PID/fd ("socket:[INODE]").
std::set<std::uint64_t> SocketInodes(pid_t pid) {
  std::set<std::uint64_t> inodes;
  std::error_code error;
  const std::filesystem::path folder = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (error || !target.starts_with("socket:[")) continue;
    inodes.insert(std::stoull(target.substr(8)));
  }
  return inodes;
}

/// An address and port as /proc/net/udp and udp6 write them: hex digits of the address in the
/// system's byte order (four 32-bit words for IPv6), a colon, the port's hex digits.
std::optional<platform::Endpoint> ParseEndpoint(const std::string& text) {
  const std::size_t colon = text.find(':');
  if (colon != 8 && colon != 32) return std::nullopt;
  platform::IpAddress::Bytes bytes{};
  for (std::size_t word = 0; word < colon / 8; ++word) {
    // The kernel prints each word as a number of this machine's byte order: copied back, it
    // lies in memory as the address's bytes did.
    const auto bits = static_cast<std::uint32_t>(std::stoul(text.substr(word * 8, 8), nullptr, 16));
    std::memcpy(bytes.data() + word * 4, &bits, 4);
  }
  const auto port = static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1), nullptr, 16));
  if (colon == 8) {
    return platform::Endpoint{platform::IpAddress::Ipv4((std::uint32_t{bytes[0]} << 24) |
                                                        (std::uint32_t{bytes[1]} << 16) |
                                                        (std::uint32_t{bytes[2]} << 8) | bytes[3]),
                              port};
  }
  // IPv4-mapped IPv6 addresses read as the IPv4 address (IpAddress holds them alike).
  return platform::Endpoint{platform::IpAddress::Ipv6(bytes), port};
}

/// Adds to `found` the local endpoint of every row of `table` whose socket is one of `inodes`
/// and whose remote end is `peer`.
void Collect(const char* table, const std::set<std::uint64_t>& inodes,
             const platform::Endpoint& peer, std::set<std::string>& seen,
             std::vector<platform::Endpoint>& found) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    std::uint64_t inode = 0;
    if (!(row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    if (!inodes.contains(inode)) continue;
    const auto to = ParseEndpoint(remote);
    const auto from = ParseEndpoint(local);
    if (!to || !from || !(*to == peer)) continue;
    if (seen.insert(local).second) found.push_back(*from);
  }
}

std::vector<platform::Endpoint> Union(pid_t pid, const platform::Endpoint& peer,
                                      std::set<std::string>& seen,
                                      std::vector<platform::Endpoint>& found) {
  const std::set<std::uint64_t> inodes = SocketInodes(pid);
  Collect("/proc/net/udp", inodes, peer, seen, found);
  Collect("/proc/net/udp6", inodes, peer, seen, found);
  return found;
}

}  // namespace

std::vector<platform::Endpoint> UdpSocketsConnectedTo(pid_t pid, const platform::Endpoint& peer) {
  std::set<std::string> seen;
  std::vector<platform::Endpoint> found;
  return Union(pid, peer, seen, found);
}

std::vector<platform::Endpoint> WaitForUdpSocketsConnectedTo(pid_t pid,
                                                             const platform::Endpoint& peer,
                                                             std::size_t count,
                                                             std::chrono::milliseconds timeout) {
  std::set<std::string> seen;
  std::vector<platform::Endpoint> found;
  const auto end = Clock::now() + timeout;
  for (int read = 0; read < 1000; ++read) {
    Union(pid, peer, seen, found);
    if (found.size() >= count || Clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return found;
}

std::vector<std::uint16_t> PortsOf(const std::vector<platform::Endpoint>& endpoints) {
  std::vector<std::uint16_t> ports;
  for (const platform::Endpoint& endpoint : endpoints) ports.push_back(endpoint.port);
  return ports;
}

}  // namespace e2e
