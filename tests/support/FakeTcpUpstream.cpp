#include "support/FakeTcpUpstream.h"

#include <algorithm>
#include <array>
#include <span>
#include <stdexcept>
#include <utility>

#include "support/DnsMessages.h"
#include "support/TcpFraming.h"

namespace testsupport {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Connections waiting to be taken; enough for every exchange a relay may have at once.
constexpr int kBacklog = 128;
// Ports tried before giving up: another socket may listen on the port UDP was given.
constexpr int kPortTries = 20;
// How much longer than the answer that follows a lying length prefix says its message is.
constexpr std::size_t kLengthLie = 1000;
// A peer sends one query and waits: nothing longer than one framed message is kept.
constexpr std::size_t kMostKept = 2 + 0xFFFF;

// `query` asking another name (or, for the root, another type): one name byte changed by other
// than its letter case, so that no reading of names takes it for the same.
Bytes WithAnotherQuestion(Bytes query) {
  if (query.size() > 13 && query[12] > 0 && query[12] <= 63) {
    query[13] ^= 0x01;
  } else if (query.size() >= 17) {
    query[15] ^= 0x01;
  }
  return query;
}

}  // namespace

const char* NameOf(TcpBehaviour behaviour) {
  switch (behaviour) {
    case TcpBehaviour::kFullAnswer:
      return "FullAnswer";
    case TcpBehaviour::kNoListener:
      return "NoListener";
    case TcpBehaviour::kCloseAtOnce:
      return "CloseAtOnce";
    case TcpBehaviour::kResetAtOnce:
      return "ResetAtOnce";
    case TcpBehaviour::kLongLengthPrefix:
      return "LongLengthPrefix";
    case TcpBehaviour::kOneByteASecond:
      return "OneByteASecond";
    case TcpBehaviour::kWrongId:
      return "WrongId";
    case TcpBehaviour::kWrongQuestion:
      return "WrongQuestion";
    case TcpBehaviour::kSilent:
      return "Silent";
  }
  return "?";
}

struct FakeTcpUpstream::Connection {
  Connection(platform::TcpSocket taken, TcpBehaviour chosen)
      : socket(std::move(taken)), behaviour(chosen) {}

  platform::TcpSocket socket;
  TcpBehaviour behaviour;
  Bytes input;           ///< read and not yet a whole framed query
  bool queried = false;  ///< the first query was read whole and acted on
  Bytes output;          ///< what goes out, from `sent` on
  std::size_t sent = 0;
  Clock::time_point sendFrom;  ///< when the next of `output` may go
  bool trickle = false;        ///< one byte a second
  bool closeWhenSent = false;
};

std::optional<FakeTcpUpstream::Bytes> FakeTcpUpstream::TruncatedAnswer(const Bytes& query) {
  if (query.size() < 12) return std::nullopt;
  return BuildTruncatedAnswer(query);
}

FakeTcpUpstream::Bytes FakeTcpUpstream::LargeAnswer(const Bytes& query) {
  return BuildLargeAnswer(query);
}

FakeTcpUpstream::FakeTcpUpstream(Options options) : options_(std::move(options)) {
  if (options_.choose && (options_.behaviour == TcpBehaviour::kNoListener ||
                          options_.behaviour == TcpBehaviour::kResetAtOnce)) {
    throw std::invalid_argument("a behaviour chosen by query needs a connection that reads it");
  }
  const bool refusing = options_.behaviour == TcpBehaviour::kNoListener;
  for (int tries = 0; !listener_ && !refusing_; ++tries) {
    udp_ = std::make_unique<FakeUpstream>(options_.udpResponder, options_.udpDelay,
                                          platform::Endpoint{options_.address, 0});
    if (refusing) {
      // Bound and never listened on, for as long as this lives: every connect is refused.
      auto held = std::make_unique<RefusingTcpPort>(options_.address, udp_->Port());
      if (held->Bound()) {
        refusing_ = std::move(held);
      } else if (tries + 1 == kPortTries) {
        throw platform::UdpError(0, "no TCP port of the UDP side's number could be held");
      }
      continue;
    }
    try {
      listener_ = platform::TcpSocket::Listen(udp_->LocalEndpoint(), kBacklog);
    } catch (const platform::UdpError&) {
      // Another socket listens on the TCP port of that number: another pair.
      if (tries + 1 == kPortTries) throw;
    }
  }
  thread_ = std::thread([this] { Run(); });
}

FakeTcpUpstream::~FakeTcpUpstream() {
  stop_ = true;
  thread_.join();
}

std::vector<FakeTcpUpstream::Bytes> FakeTcpUpstream::TcpQueries() {
  std::lock_guard lock(mutex_);
  return tcpQueries_;
}

bool FakeTcpUpstream::WaitForConnections(std::size_t count, std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return accepted_ >= count; }, timeout);
}

bool FakeTcpUpstream::WaitUntilAllClosed(std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return open_ == 0; }, timeout);
}

void FakeTcpUpstream::Run() {
  std::vector<platform::TcpWatch> watches;
  const auto end = Clock::now() + 120s;
  while (!stop_ && Clock::now() < end) {
    const auto now = Clock::now();
    watches.clear();
    const bool listening = listener_ && connections_.size() < kMaxOpenConnections;
    if (listening) watches.push_back({&*listener_, true, false});
    auto wait = 20ms;
    for (const auto& c : connections_) {
      const bool owes = c->sent < c->output.size();
      watches.push_back({&c->socket, true, owes && c->sendFrom <= now});
      if (owes && c->sendFrom > now)
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(c->sendFrom - now));
    }
    platform::WaitForTcp(watches, wait);

    // The connections watched, before any taken now joins them.
    const std::size_t watched = connections_.size();
    if (listening && watches.front().ready) Take();
    const std::size_t first = listening ? 1 : 0;
    for (std::size_t i = 0; i < watched; ++i) {
      Connection& c = *connections_[i];
      bool open = true;
      if (watches[first + i].ready) open = ReadFrom(c);
      if (open) open = SendTo(c);
      if (!open) connections_[i].reset();  // closed here: a reset where input lies unread
    }
    std::erase(connections_, nullptr);
    open_ = connections_.size();
  }
}

void FakeTcpUpstream::Take() {
  while (connections_.size() < kMaxOpenConnections) {
    std::optional<platform::TcpSocket> taken;
    try {
      taken = listener_->Accept();
    } catch (const platform::UdpError&) {
      return;  // out of descriptors, say: the connection waits for the next round
    }
    if (!taken) return;
    ++accepted_;
    const TcpBehaviour behaviour = options_.choose ? TcpBehaviour::kFullAnswer : options_.behaviour;
    auto& c =
        *connections_.emplace_back(std::make_unique<Connection>(std::move(*taken), behaviour));
    if (behaviour == TcpBehaviour::kCloseAtOnce) c.socket.ShutdownSending();
    open_ = connections_.size();
    peak_ = std::max<std::size_t>(peak_, open_);
  }
}

bool FakeTcpUpstream::ReadFrom(Connection& c) {
  try {
    if (c.behaviour == TcpBehaviour::kResetAtOnce) {
      // One byte taken, the rest of the query left unread: closing now sends a reset.
      std::uint8_t one = 0;
      return !c.socket.Receive(std::span(&one, 1));  // nothing yet: still open
    }
    std::array<std::uint8_t, 4096> chunk;
    while (const auto got = c.socket.Receive(chunk)) {
      if (*got == 0) return false;  // the peer closed: so does this side
      const std::size_t kept = std::min(*got, kMostKept - std::min(kMostKept, c.input.size()));
      c.input.insert(c.input.end(), chunk.begin(),
                     chunk.begin() + static_cast<std::ptrdiff_t>(kept));
      while (c.input.size() >= 2) {
        const std::size_t length = std::size_t{c.input[0]} << 8 | c.input[1];
        if (c.input.size() < 2 + length) break;
        Bytes query(c.input.begin() + 2, c.input.begin() + 2 + static_cast<std::ptrdiff_t>(length));
        c.input.erase(c.input.begin(), c.input.begin() + 2 + static_cast<std::ptrdiff_t>(length));
        {
          std::lock_guard lock(mutex_);
          tcpQueries_.push_back(query);
        }
        if (!c.queried) {
          c.queried = true;
          Answer(c, query);
        }
      }
    }
  } catch (const platform::UdpError&) {
    return false;  // reset by the peer
  }
  return true;
}

void FakeTcpUpstream::Answer(Connection& c, const Bytes& query) {
  TcpBehaviour behaviour = options_.choose ? options_.choose(query) : c.behaviour;
  if (behaviour == TcpBehaviour::kNoListener || behaviour == TcpBehaviour::kResetAtOnce)
    behaviour = TcpBehaviour::kCloseAtOnce;
  const bool chosenNow = options_.choose != nullptr;
  c.behaviour = behaviour;
  c.sendFrom = Clock::now() + options_.delay;
  switch (behaviour) {
    case TcpBehaviour::kFullAnswer: {
      const Bytes answer = options_.tcpAnswer(query);
      c.output = Framed(answer, answer.size());
      c.closeWhenSent = true;
      break;
    }
    case TcpBehaviour::kCloseAtOnce:
      if (chosenNow) c.socket.ShutdownSending();
      break;
    case TcpBehaviour::kLongLengthPrefix: {
      const Bytes answer = options_.tcpAnswer(query);
      const std::size_t declared = std::min<std::size_t>(answer.size() + kLengthLie, 0xFFFF);
      // Short of what the prefix says, even where the prefix cannot say more than the answer.
      const auto shortOf = static_cast<std::ptrdiff_t>(std::min(answer.size(), declared - 1));
      c.output = Framed(Bytes(answer.begin(), answer.begin() + shortOf), declared);
      break;
    }
    case TcpBehaviour::kOneByteASecond: {
      const Bytes answer = options_.tcpAnswer(query);
      c.output = Framed(answer, answer.size());
      c.trickle = true;
      break;
    }
    case TcpBehaviour::kWrongId: {
      const Bytes answer = options_.tcpAnswer(query);
      c.output =
          Framed(WithId(answer, static_cast<std::uint16_t>(IdOf(answer) + 1)), answer.size());
      break;
    }
    case TcpBehaviour::kWrongQuestion: {
      const Bytes answer = options_.tcpAnswer(WithAnotherQuestion(query));
      c.output = Framed(answer, answer.size());
      break;
    }
    case TcpBehaviour::kNoListener:
    case TcpBehaviour::kResetAtOnce:
    case TcpBehaviour::kSilent:
      break;
  }
}

bool FakeTcpUpstream::SendTo(Connection& c) {
  if (c.sent >= c.output.size() || Clock::now() < c.sendFrom) return true;
  try {
    const std::size_t most = c.trickle ? 1 : c.output.size() - c.sent;
    c.sent += c.socket.Send(std::span(c.output).subspan(c.sent, most));
  } catch (const platform::UdpError&) {
    return false;  // reset by the peer
  }
  if (c.trickle) c.sendFrom = Clock::now() + 1s;
  return !(c.closeWhenSent && c.sent == c.output.size());
}

}  // namespace testsupport
