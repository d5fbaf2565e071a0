// How both systems' sockets end and change hands: the system's socket is closed once, by the
// object that holds it last.

#include <utility>

#include "platform/SocketBackend.h"
#include "platform/Tcp.h"
#include "platform/Udp.h"

namespace platform {

UdpSocket::~UdpSocket() { CloseSocket(handle_); }

UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoSocket)),
      ipv6_(other.ipv6_),
      peer_(other.peer_),
      connected_(std::exchange(other.connected_, false)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    CloseSocket(handle_);
    handle_ = std::exchange(other.handle_, kNoSocket);
    ipv6_ = other.ipv6_;
    peer_ = other.peer_;
    connected_ = std::exchange(other.connected_, false);
  }
  return *this;
}

TcpSocket::~TcpSocket() { CloseSocket(handle_); }

TcpSocket::TcpSocket(TcpSocket&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoSocket)) {}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  if (this != &other) {
    CloseSocket(handle_);
    handle_ = std::exchange(other.handle_, kNoSocket);
  }
  return *this;
}

}  // namespace platform
