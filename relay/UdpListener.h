#pragma once
// The listening UDP component and the relay thread behind it.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Udp.h"
#include "relay/DatagramHandler.h"
#include "relay/UdpClient.h"

namespace relay {

/// Listens on one address and port and runs the relay on a thread of its own: datagrams from
/// the listener and from the upstream client's sockets go to the handler as they arrive, and
/// waiting clients are answered at their deadlines.
class UdpListener {
 public:
  /// A listener feeding `handler`, also watching `upstream`'s sockets for answers and both
  /// clients' sockets for room to send what they queued (all outlive it).
  UdpListener(DatagramHandler& handler, UdpClient& upstream, UdpClient& answer,
              platform::HostResolver resolver = platform::ResolveHostIpv4);
  /// Deactivates.
  ~UdpListener();
  UdpListener(const UdpListener&) = delete;
  UdpListener& operator=(const UdpListener&) = delete;

  /// The binding's address text; empty means all local addresses.
  std::string BindingIP = "127.0.0.2";
  /// The binding's port; only its low 16 bits are used.
  std::int32_t BindingPort = 53;

  /// Binds the socket (no address reuse) without starting anything, so that the listening port
  /// is taken before the upstream pool takes ports of the system's choosing. Binding again does
  /// nothing. Throws UdpError.
  void Bind();
  /// Binds the socket unless it is bound and starts the relay thread; the upstream client must
  /// be active. Activating again does nothing. Throws UdpError.
  void Activate();
  /// Stops taking queries, goes on relaying the answers of those already taken until each
  /// one's deadline, answers any still waiting with an empty datagram, then joins the relay
  /// thread and closes the socket. Every query taken ends in exactly one datagram to the answer
  /// endpoint; the wait is bounded by the answer time-out.
  void Deactivate();
  /// Whether the listener is bound and its thread runs.
  bool Active() const { return thread_.joinable(); }
  /// Where the listener is bound.
  platform::Ipv4Endpoint LocalEndpoint() const { return listener_->LocalEndpoint(); }

 private:
  /// Which sockets a waiter watches for room to send.
  struct SendWatch {
    std::size_t answerPosition;
    bool answer = false;
    std::optional<std::size_t> upstream;
  };

  void Run();
  void Drain();
  /// The wake socket, then the upstream sockets, in their wait positions.
  std::vector<platform::UdpSocket*> WatchedSockets();
  /// One wait and what it found: room to send, datagrams (from the listener only when its
  /// position is given), deadlines passed.
  void Turn(platform::UdpWaiter& waiter, SendWatch& watch,
            std::optional<std::size_t> listenerPosition, int timeoutMs);
  void ClearWake();
  void WatchQueues(platform::UdpWaiter& waiter, SendWatch& watch);
  void FlushWritable(const std::vector<std::size_t>& writable, const SendWatch& watch);
  void DrainListener();
  void DrainUpstream(std::size_t socket);

  DatagramHandler& handler_;
  UdpClient& upstream_;
  UdpClient& answer_;
  platform::HostResolver resolver_;
  std::optional<platform::UdpSocket> listener_;
  std::optional<platform::UdpSocket> wake_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::size_t> ready_;
  std::vector<std::size_t> writable_;
  std::vector<std::uint8_t> queryBuffer_;
  std::vector<std::uint8_t> answerBuffer_;
  std::vector<platform::UdpReceiveSlot> querySlots_;
  std::vector<platform::UdpReceiveSlot> answerSlots_;
};

}  // namespace relay
