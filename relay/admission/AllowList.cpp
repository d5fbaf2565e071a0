#include "relay/admission/AllowList.h"

#include <charconv>

namespace relay {
namespace {

bool IsSeparator(char c) { return c == ',' || c == ' ' || c == '\t'; }

// The mask of the first `bits` (0 to 64) bits of a 64-bit half.
std::uint64_t LeadingBits(int bits) {
  return bits <= 0 ? 0 : bits >= 64 ? ~std::uint64_t{0} : ~std::uint64_t{0} << (64 - bits);
}

std::optional<Network> ReadNetwork(std::string_view entry) {
  const std::size_t slash = entry.find('/');
  const std::string_view addressText = entry.substr(0, slash);
  // Only the bare forms: ParseIpAddress also takes brackets and zones, which name no network.
  if (addressText.find_first_of("[]%") != std::string_view::npos) return std::nullopt;
  const std::optional<platform::IpAddress> address = platform::ParseIpAddress(addressText);
  if (!address) return std::nullopt;
  const bool dotted = addressText.find(':') == std::string_view::npos;
  int length = dotted ? 32 : 128;
  if (slash != std::string_view::npos) {
    const std::string_view lengthText = entry.substr(slash + 1);
    const char* end = lengthText.data() + lengthText.size();
    // Digits only: from_chars would take a sign, and "/" alone or "/024" is no length.
    if (lengthText.empty() || lengthText.size() > 3 || lengthText.front() < '0' ||
        lengthText.front() > '9' || (lengthText.size() > 1 && lengthText.front() == '0'))
      return std::nullopt;
    const auto [at, error] = std::from_chars(lengthText.data(), end, length);
    if (error != std::errc() || at != end || length > (dotted ? 32 : 128)) return std::nullopt;
  }
  if (dotted) length += 96;  // within the IPv4-mapped form
  Network network;
  network.ipv4 = address->IsIpv4() && length >= 96;
  network.highMask = LeadingBits(length);
  network.lowMask = LeadingBits(length - 64);
  network.high = AllowList::HighOf(*address) & network.highMask;
  network.low = AllowList::LowOf(*address) & network.lowMask;
  return network;
}

}  // namespace

std::optional<AllowList> AllowList::Read(std::string_view text, std::string& badEntry) {
  AllowList list;
  std::size_t at = 0;
  while (at < text.size()) {
    if (IsSeparator(text[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && !IsSeparator(text[end])) ++end;
    const std::string_view entry = text.substr(at, end - at);
    const std::optional<Network> network = ReadNetwork(entry);
    if (!network) {
      badEntry = entry;
      return std::nullopt;
    }
    list.networks_.push_back(*network);
    at = end;
  }
  // Separators alone name no network, though an empty list takes every sender: a list whose
  // entries went missing must not leave the relay open to all.
  if (list.networks_.empty() && !text.empty()) {
    badEntry = text;
    return std::nullopt;
  }
  return list;
}

}  // namespace relay
