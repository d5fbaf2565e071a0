// OpenFrameConnection without libfstrm: a bidirectional Frame Streams writer over TCP, on the
// sockets of platform/Tcp.h. The collector is hostile until it has shown otherwise: every wait
// for it ends at a deadline, and nothing it announces is allocated for beyond a control frame's
// bound.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/Tcp.h"
#include "tap/DnstapMessage.h"
#include "tap/FrameConnection.h"
#include "tap/portable/ControlFrame.h"
#include "tap/portable/DeadlineExchange.h"
#include "tap/portable/PortableTap.h"

namespace tap::portable {
namespace {

Deadline After(std::chrono::milliseconds wait) { return std::chrono::steady_clock::now() + wait; }

// The next control frame from the collector, read within `deadline`. None, with the reason in
// `error`, for a data frame, a length past the bound or a payload that does not decode.
std::optional<ControlFrame> ReadControlFrame(platform::TcpSocket& socket, Deadline deadline,
                                             std::string& error) {
  std::array<std::uint8_t, kControlHeaderBytes> header{};
  if (!ReceiveExactly(socket, header, deadline, error)) return std::nullopt;
  if (ReadBigEndian32(header) != 0) {
    error = "the collector sent a data frame where a control frame was due";
    return std::nullopt;
  }
  const std::uint32_t length = ReadBigEndian32(std::span(header).subspan(4));
  if (length > kMaxControlPayload) {
    error = "the collector announced a control frame of " + std::to_string(length) +
            " bytes, more than " + std::to_string(kMaxControlPayload);
    return std::nullopt;
  }
  std::vector<std::uint8_t> payload(length);
  if (!ReceiveExactly(socket, payload, deadline, error)) return std::nullopt;
  std::optional<ControlFrame> frame = DecodeControlPayload(payload);
  if (!frame) error = "the collector sent a malformed control frame";
  return frame;
}

class TcpFrameConnection final : public FrameConnection {
 public:
  TcpFrameConnection(platform::TcpSocket socket, std::chrono::milliseconds timeout)
      : socket_(std::move(socket)), timeout_(timeout) {}

  bool Write(std::span<const std::uint8_t> frame) override {
    const std::array<std::span<const std::uint8_t>, 1> one{frame};
    return WriteAll(one);
  }

  // The frames, each after its length, gathered into sends of up to kBatchBytes, so that a
  // batch costs the writer thread few sends; each send has the time allowed.
  bool WriteAll(std::span<const std::span<const std::uint8_t>> frames) override {
    if (!usable_) return false;
    buffer_.clear();
    for (const std::span<const std::uint8_t> frame : frames) {
      // A frame of no bytes would read as the escape of a control frame: nothing to send.
      if (frame.empty()) continue;
      if (frame.size() > std::numeric_limits<std::uint32_t>::max()) return Lost();
      const std::array<std::uint8_t, 4> header = BigEndian32(frame.size());
      if (frame.size() > kMaxFrameBytes) {
        // Larger than the encoder makes: sent as it is, uncopied.
        if (!Flush() || !Send(header) || !Send(frame)) return Lost();
        continue;
      }
      if (!buffer_.empty() && buffer_.size() + header.size() + frame.size() > kBatchBytes &&
          !Flush()) {
        return Lost();
      }
      buffer_.insert(buffer_.end(), header.begin(), header.end());
      buffer_.insert(buffer_.end(), frame.begin(), frame.end());
    }
    return Flush() || Lost();
  }

  void Finish() override {
    if (!usable_) return;
    usable_ = false;
    const Deadline deadline = After(timeout_);
    std::string ignored;
    if (!SendAll(socket_, EncodeControlFrame(ControlType::kStop, {}), deadline, ignored)) {
      return;
    }
    // FINISH says the collector has read everything; what it sends, or whether it sends
    // anything before the deadline, changes nothing now but how long the wait lasts.
    ReadControlFrame(socket_, deadline, ignored);
    socket_.ShutdownSending();
  }

 private:
  // How many bytes of frames one send takes at most, but for a single larger frame.
  static constexpr std::size_t kBatchBytes = std::size_t{64} * 1024;

  static std::array<std::uint8_t, 4> BigEndian32(std::size_t value) {
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  }
  bool Send(std::span<const std::uint8_t> bytes) {
    std::string ignored;
    return SendAll(socket_, bytes, After(timeout_), ignored);
  }
  // Sends what is gathered and empties the buffer; false when the collector is lost.
  bool Flush() {
    const bool sent = buffer_.empty() || Send(buffer_);
    buffer_.clear();
    return sent;
  }
  bool Lost() {
    usable_ = false;
    return false;
  }

  platform::TcpSocket socket_;
  std::chrono::milliseconds timeout_;
  bool usable_ = true;
  std::vector<std::uint8_t> buffer_;
};

std::unique_ptr<FrameConnection> OpenTcp(const platform::Endpoint& endpoint,
                                         std::chrono::milliseconds timeout, std::string& error) {
  const Deadline deadline = After(timeout);
  std::optional<platform::TcpSocket> socket;
  try {
    socket.emplace(platform::TcpSocket::Connect(endpoint));
  } catch (const platform::UdpError& failure) {
    error = OneLine(failure);
    return nullptr;
  }
  if (!AwaitConnected(*socket, deadline, error) ||
      !SendAll(*socket, EncodeControlFrame(ControlType::kReady, kDnstapContentType), deadline,
               error)) {
    return nullptr;
  }
  const std::optional<ControlFrame> accept = ReadControlFrame(*socket, deadline, error);
  if (!accept) return nullptr;
  if (accept->type != ControlType::kAccept) {
    error = "the collector answered READY with a control frame other than ACCEPT";
    return nullptr;
  }
  if (!AcceptsContentType(*accept, kDnstapContentType)) {
    error = std::string("the collector does not accept the content type ") + kDnstapContentType;
    return nullptr;
  }
  if (!SendAll(*socket, EncodeControlFrame(ControlType::kStart, kDnstapContentType), deadline,
               error)) {
    return nullptr;
  }
  return std::make_unique<TcpFrameConnection>(std::move(*socket), timeout);
}

}  // namespace

std::unique_ptr<FrameConnection> OpenFrameConnection(const CollectorAddress& where,
                                                     int timeoutMilliseconds, std::string& error) {
  if (where.kind == CollectorAddress::Kind::kUnix) {
    error = "this build writes dnstap over TCP only, not to a unix socket";
    return nullptr;
  }
  return OpenTcp(where.endpoint, std::chrono::milliseconds(std::max(timeoutMilliseconds, 0)),
                 error);
}

}  // namespace tap::portable
