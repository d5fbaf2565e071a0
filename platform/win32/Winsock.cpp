#include "platform/win32/Winsock.h"

#include <winsock2.h>

#include "platform/SystemTexts.h"
#include "platform/Udp.h"
#include "platform/win32/SystemError.h"

namespace platform::win32 {
namespace {

// Never cleaned up: sockets may live in objects destroyed after main returns.
struct Winsock {
  Winsock() : result(::WSAStartup(MAKEWORD(2, 2), &data)) {}
  WSADATA data{};
  int result;
};

}  // namespace

void EnsureWinsock() {
  static const Winsock winsock;
  if (winsock.result != 0) {
    throw UdpError(winsock.result,
                   texts::SocketError(winsock.result,
                                      SystemErrorText(static_cast<unsigned long>(winsock.result))));
  }
}

}  // namespace platform::win32
