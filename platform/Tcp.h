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

  /// A connection to `peer` that is opened without waiting: a new socket of the peer's family
  /// (IPv4 for an IPv4 peer, so that it works where the system has no IPv6; dual-stack for an
  /// IPv6 one), with Nagle's delay off, since a small message each way is what it carries. It
  /// returns with the connection under way or, on loopback, perhaps already made. Watch it in
  /// WaitForTcp to send: once ready, ConnectFailure tells whether it was made. Sending before
  /// then is refused or takes nothing. Throws UdpError ("Socket-Fehler # %d\r\n%s") when the
  /// system refuses the connect at once (no route to the peer, say) or cannot make the socket.
  ///
  /// A connect that fails wakes the wait on Linux and under wine. On older Windows versions the
  /// system's poll may never report a failed connect at all, and a peer that never answers is only
  /// given up by the system after many seconds: the caller ends every connect at a deadline of its
  /// own.
  static TcpSocket Connect(const Endpoint& peer);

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
  /// connection failed (reset by the peer, say; under wine a reset reads as the peer's close,
  /// so a reader that expects more takes an early 0 for a failure too).
  std::optional<std::size_t> Receive(std::span<std::uint8_t> buffer);

  /// Sends as much of `bytes` as the system takes now and returns how much: 0 when its buffer is
  /// full. Throws UdpError when the connection failed.
  std::size_t Send(std::span<const std::uint8_t> bytes);

  /// Ends the sending side: the peer reads to the end of what was sent, then sees the close,
  /// while this side may still read. Never throws; a failure shows at the next call.
  void ShutdownSending();

  /// For a socket from Connect once WaitForTcp has found it ready (to send, or to read): why
  /// the connect failed (refused, unreachable, timed out), with the system's code and text as
  /// the other failures have them; none once the connection is made, and only then. Asked
  /// before the socket is ready it gives the system's "not connected"; asked again after a
  /// failure, a failure still: the same where the system keeps it (wine), else "not connected"
  /// (Linux forgets a failure as it tells it).
  std::optional<UdpError> ConnectFailure() const;

  /// The local address and port.
  Endpoint LocalEndpoint() const;

  /// The peer's address and port, for a connection from Accept or one that was made (an IPv4
  /// peer of a dual-stack socket as its IPv4 address). Throws UdpError when there is no peer:
  /// not connected yet, or reset before it was asked.
  Endpoint PeerEndpoint() const;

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
/// returns how many are. A connecting socket watched to send (or to read) is ready once its
/// connect was made or failed. Throws UdpError when the wait fails.
///
/// With `wake` (and `woken`), the wait watches that UDP socket for datagrams beside them, and
/// `woken` tells whether one waits there: so another thread wakes a thread that waits for its
/// TCP sockets, with a datagram to `wake`.
std::size_t WaitForTcp(std::span<TcpWatch> watches, std::chrono::milliseconds timeout,
                       UdpSocket* wake = nullptr, bool* woken = nullptr);

}  // namespace platform
