#include "relay/io/TcpRetryWorker.h"

#include <algorithm>
#include <array>
#include <exception>

#include "platform/Tcp.h"
#include "relay/wire/Wire.h"

namespace relay {
namespace {

using Clock = std::chrono::steady_clock;

/// The longest the thread waits without looking at its wake socket's datagrams anew: a wake-up
/// the system lost delays a question by this much at most.
constexpr std::chrono::milliseconds kLongestWait{250};
constexpr std::size_t kLengthBytes = 2;
/// The most one connection reads in a turn of the thread: a whole answer of the largest size in
/// a few turns, and little enough that an upstream that never stops sending holds up the other
/// exchanges, their deadlines and a stop for no more than a moment.
constexpr std::size_t kReadPerTurn = 16384;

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

  /// Goes as far as the socket lets it now, reading at most `chunk`'s size; a failure of the
  /// connection ends it failed.
  void MoveOn(std::span<std::uint8_t> chunk, std::string& scratch) {
    try {
      if (state_ == State::kConnecting) Connected();
      if (state_ == State::kSending) SendSome();
      if (state_ == State::kReading) ReadSome(chunk, scratch);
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

  // One read of at most the chunk's size, and the messages in it: however fast the upstream
  // sends, its connection takes no more of the thread's turn than that.
  void ReadSome(std::span<std::uint8_t> chunk, std::string& scratch) {
    const std::optional<std::size_t> read = socket_.Receive(chunk);
    if (!read) return;  // nothing more yet
    if (*read == 0) {
      state_ = State::kFailed;  // closed before it answered
      return;
    }
    std::span<const std::uint8_t> bytes = chunk.first(*read);
    while (state_ == State::kReading && !bytes.empty()) bytes = Take(bytes, scratch);
  }

  /// Takes from `bytes` the rest of the current message's length or of its body, and judges
  /// the message once it is whole; returns what is left of `bytes`.
  std::span<const std::uint8_t> Take(std::span<const std::uint8_t> bytes, std::string& scratch) {
    if (got_ < kLengthBytes) {
      const std::size_t taken = std::min(kLengthBytes - got_, bytes.size());
      std::copy_n(bytes.begin(), taken, length_.begin() + static_cast<std::ptrdiff_t>(got_));
      got_ += taken;
      bytes = bytes.subspan(taken);
      if (got_ < kLengthBytes) return bytes;
      const std::size_t size = static_cast<std::size_t>(length_[0]) << 8 | length_[1];
      // No datagram could carry it on to the answer endpoint: nothing better will come.
      if (size > kLargestRelayedAnswer) {
        state_ = State::kFailed;
        return {};
      }
      body_.resize(size);
    }
    const std::size_t inBody = got_ - kLengthBytes;
    const std::size_t taken = std::min(body_.size() - inBody, bytes.size());
    std::copy_n(bytes.begin(), taken, body_.begin() + static_cast<std::ptrdiff_t>(inBody));
    got_ += taken;
    bytes = bytes.subspan(taken);
    if (got_ < kLengthBytes + body_.size()) return bytes;
    const std::span<const std::uint8_t> id =
        std::span<const std::uint8_t>(question_.framed).subspan(kLengthBytes, kIdSize);
    if (Answers(body_, id, question_.question, scratch)) {
      state_ = State::kAnswered;
      return {};
    }
    got_ = 0;  // not its answer: the next message may be
    return bytes;
  }

  platform::TcpSocket socket_;
  Question question_;
  State state_ = State::kConnecting;
  std::size_t sent_ = 0;
  std::array<std::uint8_t, kLengthBytes> length_{};
  std::size_t got_ = 0;  ///< of the current message, its length bytes included
  std::vector<std::uint8_t> body_;
};

TcpRetryWorker::TcpRetryWorker() = default;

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
    wake_.Wake();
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
    wake_.Wake();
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
  try {
    wake_.Clear();
  } catch (const platform::UdpError&) {
    // Looked at again at the next wake-up.
  }
}

void TcpRetryWorker::Run() {
  std::vector<Connection> connections;
  std::vector<platform::TcpWatch> watches;
  std::vector<Ended> ended;
  std::string scratch;
  std::vector<std::uint8_t> chunk(kReadPerTurn);
  while (!stopping_) {
    try {
      TakeAsked(connections, ended);
      Clock::time_point next = Clock::now() + kLongestWait;
      watches.clear();
      for (Connection& connection : connections) {
        watches.push_back(
            {&connection.Socket(), !connection.WantsToSend(), connection.WantsToSend(), false});
        next = std::min(next, connection.Asked().deadline);
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
      bool woken = false;
      platform::WaitForTcp(watches, std::max(left, std::chrono::milliseconds(0)), &wake_.Socket(),
                           &woken);
      if (woken) ClearWake();
      for (std::size_t i = 0; i < watches.size(); ++i) {
        if (watches[i].ready) connections[i].MoveOn(chunk, scratch);
      }
      const Clock::time_point now = Clock::now();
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
