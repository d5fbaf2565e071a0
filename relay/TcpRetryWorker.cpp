#include "relay/TcpRetryWorker.h"

#include <algorithm>
#include <array>
#include <exception>

#include "platform/Tcp.h"
#include "relay/Wire.h"

namespace relay {
namespace {

using Clock = std::chrono::steady_clock;

constexpr platform::IpAddress kLoopback = platform::IpAddress::Ipv4(0x7F000001);
/// The longest the thread waits without looking at its wake socket's datagrams anew: a wake-up
/// the system lost delays a question by this much at most.
constexpr std::chrono::milliseconds kLongestWait{250};
constexpr std::size_t kLengthBytes = 2;

/// Whether `message` answers the query whose ID is `id` and whose question is `question`.
bool Answers(std::span<const std::uint8_t> message, std::span<const std::uint8_t> id,
             std::string_view question, std::string& scratch) {
  if (message.size() < kHeaderSize || !HasAnswerFlag(message)) return false;
  if (!std::equal(id.begin(), id.end(), message.begin())) return false;
  return ReadQuestionKey(message, scratch).question == question;
}

}  // namespace

/// One exchange: connecting, sending its query, then reading messages until one answers it.
class TcpRetryWorker::Connection {
 public:
  enum class State : std::uint8_t { kConnecting, kSending, kReading, kAnswered, kFailed };

  Connection(platform::TcpSocket socket, Question question)
      : socket_(std::move(socket)), question_(std::move(question)) {}

  State Now() const { return state_; }
  const Question& Asked() const { return question_; }
  platform::TcpSocket& Socket() { return socket_; }
  bool WantsToSend() const { return state_ == State::kConnecting || state_ == State::kSending; }
  /// The answer, once it came; taken from the connection.
  std::vector<std::uint8_t> TakeAnswer() { return std::move(body_); }

  /// Goes as far as the socket lets it now; a failure of the connection ends it failed.
  void MoveOn(std::string& scratch) {
    try {
      if (state_ == State::kConnecting) Connected();
      if (state_ == State::kSending) SendSome();
      if (state_ == State::kReading) ReadSome(scratch);
    } catch (const platform::UdpError&) {
      state_ = State::kFailed;  // refused, reset, unreachable: no answer from this upstream
    }
  }

 private:
  void Connected() {
    if (socket_.ConnectFailure()) {
      state_ = State::kFailed;
      return;
    }
    state_ = State::kSending;
  }

  void SendSome() {
    const std::span<const std::uint8_t> rest = std::span(question_.framed).subspan(sent_);
    sent_ += socket_.Send(rest);
    if (sent_ == question_.framed.size()) state_ = State::kReading;
  }

  void ReadSome(std::string& scratch) {
    for (;;) {
      const std::span<std::uint8_t> room =
          got_ < kLengthBytes
              ? std::span<std::uint8_t>(length_).subspan(got_)
              : std::span<std::uint8_t>(body_).subspan(got_ - kLengthBytes);
      const std::optional<std::size_t> read = socket_.Receive(room);
      if (!read) return;  // nothing more yet
      if (*read == 0) {
        state_ = State::kFailed;  // closed before it answered
        return;
      }
      got_ += *read;
      if (got_ == kLengthBytes) {
        const std::size_t size = static_cast<std::size_t>(length_[0]) << 8 | length_[1];
        // No datagram could carry it on to the answer endpoint: nothing better will come.
        if (size > kLargestRelayedAnswer) {
          state_ = State::kFailed;
          return;
        }
        body_.resize(size);
      }
      if (got_ >= kLengthBytes && got_ == kLengthBytes + body_.size()) {
        const std::span<const std::uint8_t> id =
            std::span<const std::uint8_t>(question_.framed).subspan(kLengthBytes, kIdSize);
        if (Answers(body_, id, question_.question, scratch)) {
          state_ = State::kAnswered;
          return;
        }
        got_ = 0;  // not its answer: the next message may be
      }
    }
  }

  platform::TcpSocket socket_;
  Question question_;
  State state_ = State::kConnecting;
  std::size_t sent_ = 0;
  std::array<std::uint8_t, kLengthBytes> length_{};
  std::size_t got_ = 0;  ///< of the current message, its length bytes included
  std::vector<std::uint8_t> body_;
};

TcpRetryWorker::TcpRetryWorker() : wake_(platform::SocketFamily::kIpv4) {
  wake_.Bind({kLoopback, 0});
  wakeAt_ = wake_.LocalEndpoint();
}

TcpRetryWorker::~TcpRetryWorker() { Stop(); }

void TcpRetryWorker::Start(std::function<void()> endsWaiting) {
  if (thread_.joinable()) return;
  endsWaiting_ = std::move(endsWaiting);
  stopping_ = false;
  {
    const std::lock_guard lock(mutex_);
    accepting_ = true;
  }
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (...) {
    const std::lock_guard lock(mutex_);
    accepting_ = false;
    throw;
  }
}

void TcpRetryWorker::Stop() {
  {
    const std::lock_guard lock(mutex_);
    accepting_ = false;
  }
  if (!thread_.joinable()) return;
  stopping_ = true;
  try {
    wake_.SendTo(wakeAt_, {});
  } catch (const platform::UdpError&) {
    // The thread sees the flag within its longest wait.
  }
  thread_.join();
  const std::lock_guard lock(mutex_);
  asked_.clear();
  ended_.clear();
  taken_ = 0;
}

bool TcpRetryWorker::Ask(const TcpQuestion& question) {
  if (question.query.size() < kIdSize || question.query.size() > 0xFFFF) return false;
  Question asked;
  asked.ticket = question.ticket;
  asked.upstream = question.upstream;
  asked.framed.reserve(kLengthBytes + question.query.size());
  asked.framed.push_back(static_cast<std::uint8_t>(question.query.size() >> 8));
  asked.framed.push_back(static_cast<std::uint8_t>(question.query.size() & 0xFF));
  asked.framed.insert(asked.framed.end(), question.query.begin(), question.query.end());
  asked.question.assign(question.question);
  asked.deadline = question.deadline;
  {
    const std::lock_guard lock(mutex_);
    if (!accepting_ || taken_ >= kMaxTcpRetries) return false;
    asked_.push_back(std::move(asked));
    ++taken_;
  }
  try {
    wake_.SendTo(wakeAt_, {});
  } catch (const platform::UdpError&) {
    // Taken all the same: the thread looks within its longest wait.
  }
  return true;
}

void TcpRetryWorker::TakeEnded(std::vector<Ended>& ends) {
  ends.clear();
  const std::lock_guard lock(mutex_);
  ends.swap(ended_);
}

void TcpRetryWorker::Report(std::vector<Ended>& ended) {
  if (ended.empty()) return;
  {
    const std::lock_guard lock(mutex_);
    taken_ -= ended.size();
    for (Ended& end : ended) ended_.push_back(std::move(end));
  }
  ended.clear();
  if (endsWaiting_) endsWaiting_();
}

void TcpRetryWorker::TakeAsked(std::vector<Connection>& connections, std::vector<Ended>& ended) {
  std::vector<Question> asked;
  {
    const std::lock_guard lock(mutex_);
    asked.swap(asked_);
  }
  for (Question& question : asked) {
    try {
      connections.emplace_back(platform::TcpSocket::Connect(question.upstream),
                               std::move(question));
    } catch (const platform::UdpError&) {
      ended.push_back({question.ticket, {}});  // refused at once: no route there, say
    }
  }
}

void TcpRetryWorker::ClearWake() {
  std::array<std::uint8_t, 1> ignored{};
  try {
    while (wake_.ReceiveFrom(ignored)) {
    }
  } catch (const platform::UdpError&) {
    // Looked at again at the next wake-up.
  }
}

void TcpRetryWorker::Run() {
  std::vector<Connection> connections;
  std::vector<platform::TcpWatch> watches;
  std::vector<Ended> ended;
  std::string scratch;
  while (!stopping_) {
    try {
      TakeAsked(connections, ended);
      Clock::time_point next = Clock::now() + kLongestWait;
      watches.clear();
      for (Connection& connection : connections) {
        watches.push_back({&connection.Socket(), !connection.WantsToSend(),
                           connection.WantsToSend(), false});
        next = std::min(next, connection.Asked().deadline);
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
      bool woken = false;
      platform::WaitForTcp(watches, std::max(left, std::chrono::milliseconds(0)), &wake_, &woken);
      if (woken) ClearWake();
      const Clock::time_point now = Clock::now();
      for (std::size_t i = 0; i < watches.size(); ++i) {
        if (watches[i].ready) connections[i].MoveOn(scratch);
      }
      // Every exchange ends by its deadline, whatever its upstream does.
      std::erase_if(connections, [&](Connection& connection) {
        const Connection::State state = connection.Now();
        if (state == Connection::State::kAnswered) {
          ended.push_back({connection.Asked().ticket, connection.TakeAnswer()});
          return true;
        }
        if (state == Connection::State::kFailed || connection.Asked().deadline <= now) {
          ended.push_back({connection.Asked().ticket, {}});
          return true;
        }
        return false;
      });
    } catch (const std::exception&) {
      // The wait itself failed, or memory ran out: every exchange under way ends unanswered,
      // rather than be left without an end.
      for (Connection& connection : connections) ended.push_back({connection.Asked().ticket, {}});
      connections.clear();
    }
    Report(ended);
  }
}

}  // namespace relay
