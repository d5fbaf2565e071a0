#pragma once
// The address of a configured host, looked up off the relay thread so that a slow or hanging
// resolver never stalls the datagrams.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/HostLookup.h"
#include "platform/Udp.h"
#include "relay/base/BackgroundWorker.h"
#include "relay/base/PublishedAddress.h"

namespace relay {

/// The address of one configured host text, kept current off the relay thread.
class HostAddress {
 public:
  /// Looks host names up with `lookUp`, at most once per `period` (from start to start); a
  /// hanging `lookUp` may return after this object is gone, so it must own what it uses.
  explicit HostAddress(platform::HostResolver lookUp = platform::LookUpHost,
                       std::chrono::milliseconds period = std::chrono::seconds(1));
  /// Stops the lookups without waiting for one in flight.
  ~HostAddress();
  HostAddress(const HostAddress&) = delete;
  HostAddress& operator=(const HostAddress&) = delete;

  /// Sets the host text: LOCALHOST (any case) or an address written out takes effect at once,
  /// an empty text and one with an IPv6 text's marks that reads as no address never resolve,
  /// a host name (platform::IsHostName) is looked up on a thread of its own, at once (or a period
  /// after the previous lookup began) and then every period until Stop; the same text again changes
  /// nothing. Any thread may call it.
  void Set(std::string_view host);
  /// The last address found for the text set, or none; never waits, never allocates, and any
  /// thread may call it.
  std::optional<platform::IpAddress> Current() const;
  /// Ends the lookups for good and returns at once, even while a lookup hangs.
  void Stop();

 private:
  struct State;

  const std::shared_ptr<State> state_;
  const std::chrono::milliseconds period_;
  std::mutex control_;  ///< Set and Stop one at a time, for the worker
  BackgroundWorker lookups_;
};

}  // namespace relay
