#pragma once
// The TCP exchanges of truncated answers, on a thread of their own, so that a slow or hostile
// upstream holds up nothing but its own exchange.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Udp.h"
#include "platform/WakeSocket.h"
#include "relay/forward/TcpAsker.h"

namespace relay {

/// Asks questions over TCP, each on a connection of its own (RFC 1035 §4.2.2 framing: a
/// two-byte length before each message), at most kMaxTcpRetries at once. An exchange ends
/// answered with the first message that carries the query's ID, has QR set and repeats its
/// question; a message that does not is skipped and the reading goes on. It ends without an
/// answer when the connect is refused, the connection fails or closes first, the answer would
/// be larger than kLargestRelayedAnswer, or its deadline passes, whatever the upstream sends
/// or withholds. Nothing it does waits but its one wait, over every connection and its wake
/// socket. Each turn after the wait reads at most a fixed number of bytes from each connection
/// and then looks at every deadline and at a stop, so that an upstream that never stops sending
/// holds up no other exchange, and a stop ends every connection within a turn.
///
/// Memory: every exchange holds its query and at most one message of up to
/// kLargestRelayedAnswer bytes, and no more than kMaxTcpRetries are taken; the thread reads
/// into one buffer of its own, of the most a turn reads.
class TcpRetryWorker final : public TcpAsker {
 public:
  /// One exchange's end: its answer, or none when it got none.
  struct Ended {
    std::uint64_t ticket = 0;
    std::vector<std::uint8_t> answer;  ///< empty when it failed
  };

  /// A worker with no thread yet and its wake socket, which only it sends to; throws
  /// platform::UdpError when the system gives no socket.
  TcpRetryWorker();
  /// Stops.
  ~TcpRetryWorker() override;
  TcpRetryWorker(const TcpRetryWorker&) = delete;
  TcpRetryWorker& operator=(const TcpRetryWorker&) = delete;

  /// Starts the thread, unless it runs; `endsWaiting` is called on it each time exchanges have
  /// ended, for the owner to take them (TakeEnded). Throws std::system_error when no thread can
  /// be had.
  void Start(std::function<void()> endsWaiting);
  /// Closes every connection and joins the thread; the ends not taken yet are dropped, and no
  /// more are reported. Ask is refused until the next Start.
  void Stop();

  bool Ask(const TcpQuestion& question) override;

  /// Moves the ends reported so far into `ends`, which it clears first.
  void TakeEnded(std::vector<Ended>& ends);

 private:
  struct Question {
    std::uint64_t ticket = 0;
    platform::Endpoint upstream;
    std::vector<std::uint8_t> framed;  ///< the query after its two-byte length
    std::string question;
    std::chrono::steady_clock::time_point deadline;
  };
  class Connection;

  /// The thread: connects what was asked, waits, and moves every connection on.
  void Run();
  /// Takes the questions asked since the last turn into `connections`, and reports at once
  /// those whose connect the system refused.
  void TakeAsked(std::vector<Connection>& connections, std::vector<Ended>& ended);
  /// Hands `ended` to the owner, which it clears.
  void Report(std::vector<Ended>& ended);
  /// Takes the wake-up datagrams off the wake socket.
  void ClearWake();

  platform::WakeSocket wake_;
  std::function<void()> endsWaiting_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;  ///< guards what follows
  std::vector<Question> asked_;
  std::vector<Ended> ended_;
  std::size_t taken_ = 0;  ///< asked and not yet reported
  bool accepting_ = false;
  std::thread thread_;
};

}  // namespace relay
