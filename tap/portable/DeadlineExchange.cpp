/*
 * Gives sockets that never block whole-transfer operations with a deadline. Each operation tries
 * the socket, and when it makes no progress waits for readiness with whatever time is left, then
 * tries again. The deadline is a fixed point in time, so several calls can share one and be
 * bounded together. Socket exceptions end here, turned into false and a one-line reason.
 */
#include "tap/portable/DeadlineExchange.h"

#include <array>
#include <optional>

namespace tap::portable {
namespace {

// What is left until `deadline`, rounded up to whole milliseconds so that a wait never ends
// just before it; none once it has passed.
std::optional<std::chrono::milliseconds> Left(Deadline deadline) {
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline) return std::nullopt;
  // With 0.4 ms left this gives 1 ms; rounding down would give 0 and make the wait loop spin until
  // the deadline.
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
}

// Waits for `socket` to be ready to read or to send, until `deadline`. False once it passed.
bool WaitReady(platform::TcpSocket& socket, bool toSend, Deadline deadline) {
  // A wait can end without the socket being ready, so each turn works out the remaining time
  // afresh instead of starting the full wait again.
  for (;;) {
    const std::optional<std::chrono::milliseconds> left = Left(deadline);
    if (!left) return false;
    std::array<platform::TcpWatch, 1> watch{{{&socket, !toSend, toSend, false}}};
    if (platform::WaitForTcp(watch, *left) > 0 && watch[0].ready) return true;
  }
}

}  // namespace

std::string OneLine(const platform::UdpError& failure) {
  std::string text = failure.what();
  for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) {
    text.replace(at, 2, ": ");
  }
  return text;
}

bool AwaitConnected(platform::TcpSocket& socket, Deadline deadline, std::string& error) {
  try {
    if (!WaitReady(socket, true, deadline)) {
      error = "no connection within the time allowed";
      return false;
    }
    // Readiness to send only says that the connect attempt has ended, so its result is asked for
    // separately.
    if (const std::optional<platform::UdpError> failure = socket.ConnectFailure()) {
      error = OneLine(*failure);
      return false;
    }
    return true;
  } catch (const platform::UdpError& failure) {
    error = OneLine(failure);
    return false;
  }
}

bool SendAll(platform::TcpSocket& socket, std::span<const std::uint8_t> bytes, Deadline deadline,
             std::string& error) {
  try {
    while (!bytes.empty()) {
      // A send may take only part of the bytes; the rest is offered again at once, and only a send
      // that took nothing leads to a wait.
      const std::size_t sent = socket.Send(bytes);
      bytes = bytes.subspan(sent);
      if (sent == 0 && !WaitReady(socket, true, deadline)) {
        error = "the collector took nothing within the time allowed";
        return false;
      }
    }
    return true;
  } catch (const platform::UdpError& failure) {
    error = OneLine(failure);
    return false;
  }
}

bool ReceiveExactly(platform::TcpSocket& socket, std::span<std::uint8_t> into, Deadline deadline,
                    std::string& error) {
  try {
    while (!into.empty()) {
      const std::optional<std::size_t> received = socket.Receive(into);
      // Zero bytes mean that the peer has closed, whereas no value means that nothing has arrived
      // yet and waiting makes sense.
      if (received && *received == 0) {
        error = "the collector closed the connection";
        return false;
      }
      if (received) {
        into = into.subspan(*received);
      } else if (!WaitReady(socket, false, deadline)) {
        error = "no answer from the collector within the time allowed";
        return false;
      }
    }
    return true;
  } catch (const platform::UdpError& failure) {
    error = OneLine(failure);
    return false;
  }
}

}  // namespace tap::portable
