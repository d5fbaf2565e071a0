#pragma once
// TCP sockets that never wait, and one wait over several of them: what a small server on its
// own thread needs.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/IpAddress.h"
#include "platform/Udp.h"

namespace platform {

/// One TCP socket, closed when destroyed; none of its calls waits. Its failures throw UdpError,
/// the sockets' one error type, with the same texts as the UDP sockets'.
class TcpSocket {
 public:
  /// A socket listening on `endpoint` (0.0.0.0 or :: for every local address, as UdpSocket
  /// binds), with up to `backlog` connections waiting to be taken. Throws UdpError: "Socket
  /// konnte nicht gebunden werden. Adresse und Port werden bereits benutzt." when another
  /// socket listens there, "Socket-Fehler # %d\r\n%s" otherwise.
  static TcpSocket Listen(const Endpoint& endpoint, int backlog);

  ~TcpSocket();
  TcpSocket(TcpSocket&&) noexcept;
  TcpSocket& operator=(TcpSocket&&) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  /// The next connection waiting on a listening socket, itself never waiting; none when no
  /// connection waits. One reset before it was taken is skipped where the system reports it
  /// here (Windows); Linux hands it over, and its first Receive throws. Throws UdpError on
  /// other failures (no descriptors left, say).
  std::optional<TcpSocket> Accept();

  /// Reads what has arrived into `buffer`: how many bytes, 0 once the peer has closed its side
  /// (or for an empty buffer), none when nothing has arrived yet. Throws UdpError when the
  /// connection failed (reset by the peer, say).
  std::optional<std::size_t> Receive(std::span<std::uint8_t> buffer);

  /// Sends as much of `bytes` as the system takes now and gives how much: 0 when its buffer is
  /// full. Throws UdpError when the connection failed.
  std::size_t Send(std::span<const std::uint8_t> bytes);

  /// Ends the sending side: the peer reads to the end of what was sent, then sees the close,
  /// while this side may still read. Never throws; a failure shows at the next call.
  void ShutdownSending();

  /// The local address and port.
  Endpoint LocalEndpoint() const;

  /// The backend's handle, for WaitForTcp.
  std::intptr_t NativeHandle() const { return handle_; }

 private:
  explicit TcpSocket(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

/// One socket to wait for: to read (or take a connection), to send, or both; `ready` tells
/// whether it can (a failure or the peer's close counts as ready to read).
struct TcpWatch {
  TcpSocket* socket = nullptr;
  bool read = false;
  bool write = false;
  bool ready = false;
};

/// Waits until one of `watches` is ready or `timeout` has passed, and sets each one's `ready`;
/// gives how many are. Throws UdpError when the wait fails.
std::size_t WaitForTcp(std::span<TcpWatch> watches, std::chrono::milliseconds timeout);

}  // namespace platform
