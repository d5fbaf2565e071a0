#pragma once
// The service's dnstap stream: the message tap the datagram handler reports to, a bounded
// queue, and the one thread that encodes what is queued and writes it to the collector.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/IpAddress.h"
#include "relay/base/BackgroundWorker.h"
#include "relay/base/LogSink.h"
#include "relay/forward/MessageTap.h"
#include "tap/DnstapMessage.h"
#include "tap/FrameConnection.h"

namespace tap {

/// What a stream is and where it goes.
struct DnstapWriterSettings {
  CollectorAddress collector;
  /// How the collector is named in the log lines (the setting as written).
  std::string collectorText;
  DnstapStream stream;
  /// The bytes the queue takes, messages and their fixed parts together.
  std::size_t queueBytes = std::size_t{16} << 20;
  /// The relay's listening address and port, shown as the answering side of a client's
  /// messages; an unspecified address shows as the unspecified address of the client's family.
  platform::Endpoint listener;
};

/// The message tap of the service. The relay thread's calls copy the message into the queue
/// and nothing else: no lock, no allocation, no system call. A message that finds the queue
/// full, or that was taken out but could not be written to the collector, is counted as
/// dropped. The writer thread connects, and after a loss connects again, waiting 0.5 s after
/// the first failure and twice as long after each further one, up to 30 s; it logs one line
/// when it loses the collector (or does not reach it at first) and one when it reaches it again.
class DnstapWriter final : public relay::MessageTap {
 public:
  /// The first wait after a failure, and the longest.
  static constexpr std::chrono::milliseconds kFirstBackoff{500};
  static constexpr std::chrono::milliseconds kLongestBackoff{30000};
  /// How long Close waits for the queue to be written and the stream ended.
  static constexpr std::chrono::milliseconds kClosePatience{1000};

  /// A writer whose thread starts at once; it logs to `log`, which must outlive Close.
  DnstapWriter(DnstapWriterSettings settings, relay::LogSink& log);
  /// Closes the writer (see Close).
  ~DnstapWriter() override;
  DnstapWriter(const DnstapWriter&) = delete;
  DnstapWriter& operator=(const DnstapWriter&) = delete;

  void ClientQuery(const platform::Endpoint& client, std::span<const std::uint8_t> query,
                   relay::RelayClock::time_point at) override;
  void ClientResponse(const platform::Endpoint& client, const platform::Endpoint& to,
                      std::span<const std::uint8_t> answer, relay::AnswerSource source,
                      relay::RelayClock::time_point askedAt,
                      relay::RelayClock::time_point at) override;
  void ForwarderQuery(const platform::Endpoint& upstream, bool tcp,
                      std::span<const std::uint8_t> query,
                      relay::RelayClock::time_point at) override;
  void ForwarderResponse(const platform::Endpoint& upstream, bool tcp,
                         std::span<const std::uint8_t> answer,
                         relay::RelayClock::time_point askedAt,
                         relay::RelayClock::time_point at) override;
  std::uint64_t DroppedMessages() const override;

  /// Writes what is queued and ends the stream (STOP, FINISH), within kClosePatience, and then
  /// stops the thread within BackgroundWorker::kStopPatience more; what is still queued then
  /// counts as dropped. Call once no more messages come; called again, it does nothing.
  void Close() override;

  /// The text of an answer's source in its message's `extra` ("cache-hit", "timeout", ...).
  static const char* SourceText(relay::AnswerSource source);

 private:
  struct State;

  void Queue(const void* header, std::span<const std::uint8_t> body);

  std::shared_ptr<State> state_;
  relay::BackgroundWorker worker_;
  bool closed_ = false;
};

}  // namespace tap
