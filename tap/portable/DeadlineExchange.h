#pragma once
// Whole sends and reads on one of platform/Tcp.h's sockets, which never wait themselves: each
// waits in WaitForTcp until done or until its deadline, so that a peer that stops reading or
// stops writing holds the caller up for a bounded time only.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "platform/Tcp.h"

namespace tap::portable {

using Deadline = std::chrono::steady_clock::time_point;

/// A socket error's text on one line, for a log line: its number and the system's text.
std::string OneLine(const platform::UdpError& failure);

/// Waits until a socket from TcpSocket::Connect is connected. False, with the reason in
/// `error`, when the connect failed or `deadline` passed first.
bool AwaitConnected(platform::TcpSocket& socket, Deadline deadline, std::string& error);

/// Sends all of `bytes`. False, with the reason in `error`, when the connection failed or
/// `deadline` passed first (some of the bytes may then be gone).
bool SendAll(platform::TcpSocket& socket, std::span<const std::uint8_t> bytes, Deadline deadline,
             std::string& error);

/// Reads exactly `into.size()` bytes. False, with the reason in `error`, when the peer closed
/// first, the connection failed or `deadline` passed.
bool ReceiveExactly(platform::TcpSocket& socket, std::span<std::uint8_t> into, Deadline deadline,
                    std::string& error);

}  // namespace tap::portable
