/*
 * Binds one UDP socket at construction, then takes both the port and the answers from it.
 */
#include "support/AnswerEndpoint.h"

#include "support/Loopback.h"

namespace testsupport {

AnswerEndpoint::AnswerEndpoint(const platform::IpAddress& address)
    : socket_(BoundTo({address, 0})) {
  socket_.SetReceiveBuffer(4 << 20);
}

// Asked of the socket, since binding to port 0 lets the system choose.
std::uint16_t AnswerEndpoint::Port() const { return socket_.LocalEndpoint().port; }

std::optional<std::vector<std::uint8_t>> AnswerEndpoint::Receive(
    std::chrono::milliseconds timeout) {
  return ReceiveWithin(socket_, timeout);
}

}  // namespace testsupport
