#include "shell/MetricsEndpoint.h"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <vector>

#include "relay/admission/ClientKey.h"
#include "shell/MetricsText.h"

namespace shell {
namespace {

using Clock = std::chrono::steady_clock;

// How long the thread waits at most before it looks at the stop again.
constexpr std::chrono::milliseconds kStopLatency{100};
// Room for a whole table's worth of connections arriving at once.
constexpr int kListenBacklog = static_cast<int>(kMaxConnections);

std::string Reply(std::string_view status, std::string_view contentType, std::string_view body,
                  bool withBody, std::string_view extraField = {}) {
  std::string reply = "HTTP/1.1 ";
  reply += status;
  reply += "\r\nContent-Type: ";
  reply += contentType;
  reply += "\r\nContent-Length: ";
  reply += std::to_string(body.size());
  reply += "\r\n";
  reply += extraField;
  reply += "Connection: close\r\n\r\n";
  if (withBody) reply += body;
  return reply;
}

std::string PlainReply(std::string_view status, std::string_view extraField = {}) {
  std::string body(status);
  body += '\n';
  return Reply(status, "text/plain; charset=utf-8", body, true, extraField);
}

// Where the head ends: after its blank line ("\r\n\r\n", or "\n\n" from a lax client), past
// the empty lines a client may send before its request line.
std::optional<std::size_t> HeadEnd(std::string_view received) {
  std::size_t start = 0;
  while (received.substr(start).starts_with("\r\n") || received.substr(start).starts_with('\n'))
    start += received[start] == '\n' ? 1 : 2;
  const std::size_t crlf = received.find("\r\n\r\n", start);
  const std::size_t lf = received.find("\n\n", start);
  const std::size_t end = std::min(crlf == std::string_view::npos ? crlf : crlf + 4,
                                   lf == std::string_view::npos ? lf : lf + 2);
  if (end == std::string_view::npos) return std::nullopt;
  return end;
}

// One connection: what it sent so far, then what it is sent, until its deadline.
struct Connection {
  platform::TcpSocket socket;
  relay::ClientKey source;
  Clock::time_point accepted;
  Clock::time_point deadline;  ///< kHeadTime after its acceptance until its head is whole
  std::string received{};
  std::string reply{};
  std::size_t sent = 0;
  bool replying = false;
  bool closing = false;  ///< sent all; waits for the peer's close so that nothing is cut short
};

// Whether `source` holds as many of `connections` as one source may.
bool HoldsItsShare(const std::vector<Connection>& connections, const relay::ClientKey& source) {
  const auto held = std::ranges::count(connections, source, &Connection::source);
  return static_cast<std::size_t>(held) >= kMaxConnectionsPerSource;
}

// The source a connection counts against; none when it was reset before it could be asked.
std::optional<relay::ClientKey> SourceOf(const platform::TcpSocket& socket) {
  try {
    return relay::ClientKeyOf(socket.PeerEndpoint().address);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string ReplyToRequest(std::string_view head, const MetricsPage& page) {
  // An empty line before the request line is ignored, as HTTP asks of a server.
  while (head.starts_with("\r\n") || head.starts_with('\n'))
    head.remove_prefix(head.starts_with('\n') ? 1 : 2);
  const std::size_t lineEnd = head.find_first_of("\r\n");
  const std::string_view line = head.substr(0, lineEnd);
  const std::size_t firstSpace = line.find(' ');
  const std::size_t secondSpace =
      firstSpace == std::string_view::npos ? firstSpace : line.find(' ', firstSpace + 1);
  if (secondSpace == std::string_view::npos) return PlainReply("400 Bad Request");
  const std::string_view method = line.substr(0, firstSpace);
  std::string_view target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  const std::string_view version = line.substr(secondSpace + 1);
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  if (method.empty() || target.empty() || !version.starts_with("HTTP/") || version.size() != 8 ||
      !isDigit(version[5]) || version[6] != '.' || !isDigit(version[7]))
    return PlainReply("400 Bad Request");
  // Only 1.0 and 1.1 are read by these rules: another version (1.9 as much as 2.0) may ask
  // for what they do not know.
  if (version != "HTTP/1.0" && version != "HTTP/1.1")
    return PlainReply("505 HTTP Version Not Supported");
  const bool get = method == "GET";
  if (!get && method != "HEAD") return PlainReply("405 Method Not Allowed", "Allow: GET, HEAD\r\n");
  target = target.substr(0, target.find('?'));
  if (target != "/metrics") return PlainReply("404 Not Found");
  return Reply("200 OK", kMetricsContentType, page(), get);
}

std::string ReplyToOversizedRequest() { return PlainReply("431 Request Header Fields Too Large"); }

MetricsEndpoint::MetricsEndpoint(const platform::Endpoint& endpoint, MetricsPage page)
    : listener_(platform::TcpSocket::Listen(endpoint, kListenBacklog)),
      local_(listener_.LocalEndpoint()),
      page_(std::move(page)),
      thread_([this] { Serve(); }) {}

MetricsEndpoint::~MetricsEndpoint() {
  stopping_.store(true);
  thread_.join();
}

void MetricsEndpoint::Serve() {
  std::vector<Connection> connections;
  connections.reserve(kMaxConnections);
  std::vector<platform::TcpWatch> watches;
  std::array<std::uint8_t, 4096> chunk{};
  Clock::time_point acceptPausedUntil{};
  while (!stopping_.load()) {
    Clock::time_point now = Clock::now();
    watches.clear();
    const bool accepting = connections.size() < kMaxConnections && now >= acceptPausedUntil;
    if (accepting) watches.push_back({&listener_, true, false});
    std::chrono::milliseconds timeout = kStopLatency;
    for (Connection& c : connections) {
      watches.push_back({&c.socket, !c.replying || c.closing, c.replying && !c.closing});
      timeout = std::min(timeout, std::chrono::ceil<std::chrono::milliseconds>(
                                      std::max(c.deadline - now, Clock::duration::zero())));
    }
    try {
      platform::WaitForTcp(watches, timeout);
    } catch (const std::exception&) {
      acceptPausedUntil = Clock::now() + kStopLatency;  // tried again after a pause
      continue;
    }
    now = Clock::now();
    std::size_t w = 0;
    if (accepting && watches[w++].ready) {
      try {
        // A bounded number a turn: a client that connects again as fast as it is refused must
        // not keep the thread from the connections it holds.
        for (std::size_t taken = 0; taken < kMaxConnections; ++taken) {
          if (connections.size() == kMaxConnections) break;
          std::optional<platform::TcpSocket> socket = listener_.Accept();
          if (!socket) break;
          const std::optional<relay::ClientKey> source = SourceOf(*socket);
          // Closed at once: reset already, or one more from a source that holds its share.
          if (!source || HoldsItsShare(connections, *source)) continue;
          connections.push_back({.socket = std::move(*socket),
                                 .source = *source,
                                 .accepted = now,
                                 .deadline = now + kHeadTime});
        }
      } catch (const std::exception&) {
        // No descriptor left, say: the waiting connections are taken once one is free.
        acceptPausedUntil = now + kStopLatency;
      }
    }
    for (std::size_t i = 0; w < watches.size() && i < connections.size(); ++i, ++w) {
      Connection& c = connections[i];
      if (!watches[w].ready) continue;
      try {
        if (!c.replying || c.closing) {
          const std::optional<std::size_t> got = c.socket.Receive(chunk);
          if (!got) continue;
          if (*got == 0) {
            c.deadline = now;  // the peer closed: nothing more to do for it
            continue;
          }
          if (c.closing) continue;  // read and let go
          const std::size_t room = kMaxRequestHeadBytes + 1 - c.received.size();
          c.received.append(reinterpret_cast<const char*>(chunk.data()), std::min(*got, room));
          if (const std::optional<std::size_t> end = HeadEnd(c.received);
              end && *end <= kMaxRequestHeadBytes) {
            c.reply = ReplyToRequest(std::string_view(c.received).substr(0, *end), page_);
            c.replying = true;
          } else if (c.received.size() > kMaxRequestHeadBytes) {
            c.reply = ReplyToOversizedRequest();
            c.replying = true;
          }
          if (!c.replying) continue;
          c.deadline = c.accepted + kConnectionTime;  // the rest of its time to take the answer
          c.received.clear();
          c.received.shrink_to_fit();
        }
        c.sent +=
            c.socket.Send(std::span(reinterpret_cast<const std::uint8_t*>(c.reply.data()) + c.sent,
                                    c.reply.size() - c.sent));
        if (c.sent == c.reply.size()) {
          c.closing = true;
          c.socket.ShutdownSending();
        }
      } catch (const std::exception&) {
        c.deadline = now;  // reset by the peer, or the page could not be made
      }
    }
    std::erase_if(connections, [now](const Connection& c) { return c.deadline <= now; });
  }
}

}  // namespace shell
