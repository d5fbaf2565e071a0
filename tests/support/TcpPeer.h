#pragma once
// A client's TCP connection on loopback for the metrics endpoint's tests, made with the
// system's calls rather than the relay's platform layer, and a plain reading of HTTP answers.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/IpAddress.h"
#include "support/Loopback.h"

namespace testsupport {

/// One connection to a port of 127.0.0.1 (or ::1); closed when destroyed.
class TcpPeer {
 public:
  /// Connects at once; Connected() tells whether it did. A connection the server has not
  /// taken yet counts as made: it waits in the server's queue.
  explicit TcpPeer(std::uint16_t port, bool ipv6 = false);
  /// Connects to 127.0.0.1 from `source`, another address of the IPv4 loopback network
  /// (LoopbackNumber), as a client of another machine would: its port the system's choice.
  TcpPeer(std::uint16_t port, const platform::IpAddress& source);
  ~TcpPeer();
  TcpPeer(TcpPeer&& other) noexcept;
  TcpPeer& operator=(TcpPeer&& other) noexcept;
  TcpPeer(const TcpPeer&) = delete;
  TcpPeer& operator=(const TcpPeer&) = delete;

  bool Connected() const { return fd_ >= 0; }
  /// Sends all of `bytes` (waiting at most a second for room); false when the connection took
  /// less, having been closed or reset.
  bool Send(std::string_view bytes);

  /// What arrived until the server closed the connection or `timeout` passed.
  struct Read {
    std::string bytes;
    bool closed = false;  ///< the server closed or reset the connection
    bool reset = false;   ///< reset rather than closed in order
  };
  Read ReadUntilClosed(std::chrono::milliseconds timeout);
  /// Whether something arrived, or the close, within `timeout` (nothing is read).
  bool Readable(std::chrono::milliseconds timeout) const;
  /// Closes this side now.
  void Close();

 private:
  void Connect(std::uint16_t port, bool ipv6, const platform::IpAddress* source);

  int fd_ = -1;
};

/// A port on 127.0.0.1 that no TCP socket was bound to a moment ago, below the system's range
/// for port 0 (and for the local ends of outgoing connections), so that no socket of another
/// test or run is handed it meanwhile.
std::uint16_t FreeTcpPort();

/// A TCP port held bound and never listened on, for an upstream that refuses connections:
/// every connect to it is refused, and while this lives no other socket can listen there (a
/// port from FreeTcpPort could be given to another test's listener meanwhile).
class RefusingTcpPort {
 public:
  /// Binds `port` of `address` (port 0: one the system picks). Bound() is false when another
  /// socket has that port.
  explicit RefusingTcpPort(const platform::IpAddress& address = kLoopback, std::uint16_t port = 0);
  ~RefusingTcpPort();
  RefusingTcpPort(const RefusingTcpPort&) = delete;
  RefusingTcpPort& operator=(const RefusingTcpPort&) = delete;

  bool Bound() const { return port_ != 0; }
  std::uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

/// An HTTP answer taken apart: its status line, its header fields (names lower case) and body.
struct HttpReply {
  std::string statusLine;
  std::map<std::string, std::string> fields;
  std::string body;
  bool wellFormed = false;  ///< a status line, fields and the blank line were there
};
HttpReply ParseHttpReply(std::string_view bytes);

/// `GET path` on a fresh connection, and everything read until the server closed it (bounded
/// by `timeout`); none when the connection could not be made or was not closed in time.
std::optional<std::string> HttpGet(std::uint16_t port, std::string_view path,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                   bool ipv6 = false);
/// The same from `source`, an address of the IPv4 loopback network, to 127.0.0.1.
std::optional<std::string> HttpGetFrom(const platform::IpAddress& source, std::uint16_t port,
                                       std::string_view path,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace testsupport
