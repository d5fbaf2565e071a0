// The TCP sockets of the platform layer on real loopback connections, of both families where
// the machine has ::1. The listeners' clients are plain sockets of the system's own calls, so
// that what the layer does shows against a client it did not make; the layer's own connects go
// to its listeners and to ports where nothing listens. Every port is picked by the system.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/SystemTexts.h"
#include "platform/Tcp.h"
#include "support/Loopback.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;
using platform::Endpoint;
using platform::IpAddress;
using platform::TcpSocket;
using platform::TcpWatch;
using platform::UdpError;
using platform::WaitForTcp;
using testsupport::kIpv6Loopback;
using testsupport::kLoopback;

// Long enough for anything on loopback to have happened; only reached when a test fails.
constexpr auto kPatience = 2000ms;
constexpr int kBacklog = 4;

std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::string Text(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// `endpoint` as the system's calls take it.
std::pair<sockaddr_storage, socklen_t> ToSystemAddress(const Endpoint& endpoint) {
  sockaddr_storage storage{};
  if (endpoint.address.IsIpv4()) {
    sockaddr_in ipv4{};
    ipv4.sin_family = AF_INET;
    ipv4.sin_addr.s_addr = htonl(endpoint.address.Ipv4Bits());
    ipv4.sin_port = htons(endpoint.port);
    std::memcpy(&storage, &ipv4, sizeof ipv4);
    return {storage, sizeof ipv4};
  }
  sockaddr_in6 ipv6{};
  ipv6.sin6_family = AF_INET6;
  std::memcpy(&ipv6.sin6_addr, endpoint.address.Ipv6Bytes().data(), 16);
  ipv6.sin6_port = htons(endpoint.port);
  std::memcpy(&storage, &ipv6, sizeof ipv6);
  return {storage, sizeof ipv6};
}

// A client made with the system's calls, connected (blocking) to a listener, closed when
// destroyed. `receiveBuffer` (bytes) is set before the connection, so that a test can fill the
// path quickly.
class Client {
 public:
  explicit Client(const Endpoint& to, int receiveBuffer = 0) {
    const auto [address, length] = ToSystemAddress(to);
    fd_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("client socket: " + std::string(std::strerror(errno)));
    if (receiveBuffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0)
      throw std::runtime_error("client connect: " + std::string(std::strerror(errno)));
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Send(std::string_view text) {
    ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()))
        << std::strerror(errno);
  }

  // What arrives within kPatience: the bytes of one read, empty once the server closed, none
  // when nothing came in time.
  std::optional<std::string> ReceiveWithin() {
    pollfd polled{fd_, POLLIN, 0};
    if (::poll(&polled, 1, static_cast<int>(kPatience.count())) != 1) return std::nullopt;
    char buffer[65536];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(got));
  }

  // Everything up to the server's close, read within kPatience a read; none when the close
  // did not come.
  std::optional<std::string> ReceiveToEnd() {
    std::string all;
    for (;;) {
      const std::optional<std::string> part = ReceiveWithin();
      if (!part) return std::nullopt;
      if (part->empty()) return all;
      all += *part;
    }
  }

  void ShutdownSending() { ::shutdown(fd_, SHUT_WR); }

  // The port the system gave this side, which the server sees as its peer's.
  std::uint16_t LocalPort() const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.ss_family == AF_INET
                     ? reinterpret_cast<const sockaddr_in*>(&address)->sin_port
                     : reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }

  // Closes with a reset rather than the orderly end: no lingering, so the server sees RST.
  void Reset() {
    const linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    Close();
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Waits (bounded) until `socket` has something to read, or its peer closed or failed.
bool Readable(TcpSocket& socket, std::chrono::milliseconds timeout = kPatience) {
  TcpWatch watch{&socket, true, false, false};
  return WaitForTcp(std::span(&watch, 1), timeout) == 1 && watch.ready;
}

// The connection a client made, taken within kPatience.
TcpSocket AcceptWithin(TcpSocket& listener) {
  if (!Readable(listener)) throw std::runtime_error("no connection to accept in time");
  std::optional<TcpSocket> accepted = listener.Accept();
  if (!accepted) throw std::runtime_error("a connection waited, but Accept gave none");
  return std::move(*accepted);
}

// What the next read returns once something arrived.
std::optional<std::string> ReceiveWithin(TcpSocket& socket) {
  if (!Readable(socket)) return std::nullopt;
  std::vector<std::uint8_t> buffer(65536);
  const std::optional<std::size_t> got = socket.Receive(buffer);
  if (!got) return std::nullopt;
  return Text(std::span(buffer).first(*got));
}

class TcpSocketTest : public testing::TestWithParam<IpAddress> {
 protected:
  void SetUp() override {
    if (GetParam() == kIpv6Loopback && !testsupport::HasIpv6Loopback())
      GTEST_SKIP() << "no IPv6 loopback: no socket binds to [::1]";
    listener_ = TcpSocket::Listen({GetParam(), 0}, kBacklog);
    at_ = listener_->LocalEndpoint();
  }

  // A connection from a new client: the client's side and the listener's.
  std::pair<std::unique_ptr<Client>, TcpSocket> Connect(int clientReceiveBuffer = 0) {
    auto client = std::make_unique<Client>(at_, clientReceiveBuffer);
    TcpSocket server = AcceptWithin(*listener_);
    return {std::move(client), std::move(server)};
  }

  std::optional<TcpSocket> listener_;
  Endpoint at_;
};

INSTANTIATE_TEST_SUITE_P(Families, TcpSocketTest, testing::Values(kLoopback, kIpv6Loopback),
                         [](const auto& family) {
                           return std::string(family.param.IsIpv4() ? "Ipv4" : "Ipv6");
                         });

TEST_P(TcpSocketTest, ListensOnAPortOfTheSystemsChoiceAndTakesOneConnectionAtATime) {
  EXPECT_EQ(at_.address, GetParam());
  EXPECT_NE(at_.port, 0);
  EXPECT_FALSE(listener_->Accept()) << "nobody connected yet";

  Client first(at_);
  Client second(at_);
  TcpSocket one = AcceptWithin(*listener_);
  TcpSocket two = AcceptWithin(*listener_);
  EXPECT_FALSE(listener_->Accept()) << "both waiting connections were taken";
  // Each accepted connection is its own: what one client sends reaches only its socket.
  first.Send("first");
  second.Send("second");
  EXPECT_EQ(ReceiveWithin(one), "first");
  EXPECT_EQ(ReceiveWithin(two), "second");
  EXPECT_EQ(one.LocalEndpoint(), at_) << "a connection's local end is the listener's endpoint";
  EXPECT_EQ(one.PeerEndpoint(), (Endpoint{GetParam(), first.LocalPort()}));
  EXPECT_EQ(two.PeerEndpoint(), (Endpoint{GetParam(), second.LocalPort()}));
}

TEST_P(TcpSocketTest, ReceiveGivesNoneBeforeDataThenTheBytesThenZeroAfterThePeersClose) {
  auto [client, server] = Connect();
  std::vector<std::uint8_t> buffer(64);
  EXPECT_EQ(server.Receive(buffer), std::nullopt) << "nothing was sent yet";
  EXPECT_EQ(server.Receive(std::span(buffer).first(0)), 0u) << "an empty buffer takes nothing";

  client->Send("GET /metrics");
  ASSERT_TRUE(Readable(server));
  // A buffer smaller than what arrived takes its part; the rest waits for the next read.
  EXPECT_EQ(server.Receive(std::span(buffer).first(4)), 4u);
  EXPECT_EQ(Text(std::span(buffer).first(4)), "GET ");
  EXPECT_EQ(server.Receive(buffer), 8u);
  EXPECT_EQ(Text(std::span(buffer).first(8)), "/metrics");
  EXPECT_EQ(server.Receive(buffer), std::nullopt) << "all that was sent has been read";

  client->Close();
  ASSERT_TRUE(Readable(server)) << "the peer's close counts as something to read";
  EXPECT_EQ(server.Receive(buffer), 0u);
}

TEST_P(TcpSocketTest, SendTakesUntilThePeersPathIsFullThenZeroAndTheBytesArriveWhole) {
  auto [client, server] = Connect(4096);
  // At most this much is offered before the path must have filled: far above any loopback
  // buffers a 4 KiB receive buffer leaves, so a Send that never says 0 fails here, not hangs.
  constexpr std::size_t kBound = 256u << 20;
  const std::vector<std::uint8_t> chunk(65536, 'x');
  std::size_t sent = 0;
  std::size_t last = 1;
  while (sent < kBound && (last = server.Send(chunk)) > 0) sent += last;
  ASSERT_EQ(last, 0u) << "Send never reported a full path after " << sent << " bytes";
  EXPECT_GT(sent, 0u);

  TcpWatch writable{&server, false, true, false};
  EXPECT_EQ(WaitForTcp(std::span(&writable, 1), 0ms), 0u) << "a full path is not writable";

  server.ShutdownSending();
  const std::optional<std::string> received = client->ReceiveToEnd();
  ASSERT_TRUE(received) << "the close after the sent bytes did not arrive";
  EXPECT_EQ(received->size(), sent) << "every byte Send took arrives, none twice";
  EXPECT_EQ(received->find_first_not_of('x'), std::string::npos);
}

TEST_P(TcpSocketTest, AfterShutdownSendingThePeerReadsToTheEndAndThisSideStillReads) {
  auto [client, server] = Connect();
  const std::vector<std::uint8_t> reply = Bytes("HTTP/1.1 200 OK\r\n\r\npage");
  ASSERT_EQ(server.Send(reply), reply.size());
  server.ShutdownSending();

  EXPECT_EQ(client->ReceiveToEnd(), Text(reply)) << "the reply, then the close";
  client->Send("late");
  EXPECT_EQ(ReceiveWithin(server), "late") << "only the sending side was shut down";
  client->Close();
  EXPECT_EQ(ReceiveWithin(server), "") << "then the peer's close";
}

TEST_P(TcpSocketTest, WaitForTcpTellsEachSocketsReadinessAndWaitsOutItsTimeOut) {
  auto [quietClient, quiet] = Connect();
  auto [talkingClient, talking] = Connect();

  // Nothing to read anywhere: the full time passes and nothing is ready, whatever `ready` was.
  TcpWatch reads[] = {
      {&*listener_, true, false, true}, {&quiet, true, false, true}, {&talking, true, false, true}};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForTcp(reads, 100ms), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 95ms) << "returned before its time-out";
  for (const TcpWatch& watch : reads) EXPECT_FALSE(watch.ready);

  // A fresh connection has room to send; watched for sending alone, it is ready at once.
  TcpWatch send{&quiet, false, true, false};
  EXPECT_EQ(WaitForTcp(std::span(&send, 1), kPatience), 1u);
  EXPECT_TRUE(send.ready);

  // Data on one connection makes that one ready to read, and only that one.
  talkingClient->Send("x");
  EXPECT_EQ(WaitForTcp(reads, kPatience), 1u);
  EXPECT_FALSE(reads[0].ready);
  EXPECT_FALSE(reads[1].ready);
  EXPECT_TRUE(reads[2].ready);

  // A waiting connection makes the listener ready; the peer's close makes its socket ready.
  Client third(at_);
  quietClient->Close();
  TcpWatch again[] = {{&*listener_, true, false, false}, {&quiet, true, false, false}};
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!(again[0].ready && again[1].ready) && std::chrono::steady_clock::now() < deadline) {
    TcpWatch pending[] = {again[0], again[1]};
    WaitForTcp(pending, 100ms);
    again[0].ready = again[0].ready || pending[0].ready;
    again[1].ready = again[1].ready || pending[1].ready;
  }
  EXPECT_TRUE(again[0].ready) << "the listener with a connection waiting";
  EXPECT_TRUE(again[1].ready) << "the connection whose peer closed";
}

TEST_P(TcpSocketTest, AResetByThePeerMakesReceiveAndSendThrow) {
  auto [client, server] = Connect();
  client->Reset();
  ASSERT_TRUE(Readable(server)) << "a reset counts as something to read";
  std::vector<std::uint8_t> buffer(16);
  EXPECT_THROW(server.Receive(buffer), UdpError);

  auto [otherClient, other] = Connect();
  otherClient->Reset();
  ASSERT_TRUE(Readable(other));
  // Without a signal: the test process would end with SIGPIPE if Send raised one.
  EXPECT_THROW(
      {
        // The first send after a reset may still be taken; one of a few must fail.
        for (int attempt = 0; attempt < 3; ++attempt) other.Send(Bytes("reply"));
      },
      UdpError);
}

TEST_P(TcpSocketTest, AConnectionResetBeforeItIsTakenDoesNotStopTheNextOne) {
  Client gone(at_);
  gone.Reset();
  Client next(at_);
  next.Send("next");
  // The reset one is either skipped by Accept or taken and found failed or closed at its
  // first read; either way the next one is there to be taken, and nothing throws but reads.
  for (int taken = 0; taken < 2; ++taken) {
    TcpSocket connection = AcceptWithin(*listener_);
    std::optional<std::string> got;
    try {
      got = ReceiveWithin(connection);
    } catch (const UdpError&) {
      continue;  // the reset one
    }
    if (got == "next") return;
  }
  FAIL() << "the connection behind the reset one was not taken";
}

TEST_P(TcpSocketTest, AMovedSocketKeepsItsConnectionAndAnAssignedOneClosesTheOldOne) {
  auto [firstClient, first] = Connect();
  auto [secondClient, second] = Connect();
  TcpSocket moved(std::move(first));
  firstClient->Send("a");
  EXPECT_EQ(ReceiveWithin(moved), "a");

  moved = std::move(second);
  EXPECT_EQ(firstClient->ReceiveWithin(), "") << "the replaced connection was closed";
  secondClient->Send("b");
  EXPECT_EQ(ReceiveWithin(moved), "b") << "the assigned connection is the moved one's";
}

TEST_P(TcpSocketTest, ASecondListenerOnTheSameEndpointIsRefusedWithTheAddressInUseText) {
  try {
    TcpSocket::Listen(at_, kBacklog);
    FAIL() << "a second socket listens on " << platform::ToText(at_);
  } catch (const UdpError& error) {
    EXPECT_EQ(error.what(), std::string(platform::texts::kAddressInUse));
  }
}

TEST_P(TcpSocketTest, TheEndpointIsTakenBackAtOnceAfterItsConnectionsClosed) {
  // The listener closes first, so its side of the connection lingers in TIME_WAIT: a restarted
  // service must still take its port back at once.
  {
    auto [client, server] = Connect();
    server.ShutdownSending();
    ASSERT_EQ(client->ReceiveToEnd(), "");
    client->Close();
    ASSERT_EQ(ReceiveWithin(server), "");
  }
  listener_.reset();
  ASSERT_NO_THROW(listener_ = TcpSocket::Listen(at_, kBacklog));
  Client again(at_);
  EXPECT_NO_THROW(AcceptWithin(*listener_));
}

TEST(TcpListen, AnUnspecifiedIpv6EndpointTakesIpv4ClientsToo) {
  if (!testsupport::HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 here";
  TcpSocket listener = TcpSocket::Listen({IpAddress::Ipv6Any(), 0}, kBacklog);
  const Endpoint at = listener.LocalEndpoint();
  Client client({kLoopback, at.port});
  TcpSocket connection = AcceptWithin(listener);
  EXPECT_EQ(connection.LocalEndpoint(), (Endpoint{kLoopback, at.port}))
      << "an IPv4 client's connection reads as IPv4, not IPv4-mapped";
  EXPECT_EQ(connection.PeerEndpoint(), (Endpoint{kLoopback, client.LocalPort()}))
      << "an IPv4 client reads as IPv4, not IPv4-mapped";
}

TEST(TcpListen, AnAddressOfNoLocalInterfaceIsRefusedWithTheSystemsReason) {
  // 192.0.2.1 is set aside for documentation: no interface of a test machine has it.
  try {
    TcpSocket::Listen({IpAddress::Ipv4(0xc0000201), 0}, kBacklog);
    FAIL() << "listened on an address that is not this machine's";
  } catch (const UdpError& error) {
    EXPECT_EQ(error.Code(), EADDRNOTAVAIL) << error.what();
    EXPECT_NE(std::string(error.what()), platform::texts::kAddressInUse);
  }
}

// A port on `address` where nothing listens, held for the test's length: a bound socket that
// never listens answers every connect with a reset, and no other socket is given its port.
class ClosedPort {
 public:
  explicit ClosedPort(const IpAddress& address) {
    const auto [bound, length] = ToSystemAddress({address, 0});
    fd_ = ::socket(bound.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&bound), length) != 0)
      throw std::runtime_error("closed port: " + std::string(std::strerror(errno)));
    sockaddr_storage taken{};
    socklen_t takenLength = sizeof taken;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&taken), &takenLength);
    const std::uint16_t port = ntohs(
        taken.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&taken)->sin_port
                                   : reinterpret_cast<const sockaddr_in6*>(&taken)->sin6_port);
    at_ = {address, port};
  }
  ~ClosedPort() { ::close(fd_); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  const Endpoint& At() const { return at_; }

 private:
  int fd_ = -1;
  Endpoint at_;
};

// How a caller watches a connecting socket: `name` is the test's.
struct ConnectWatch {
  const char* name;
  bool read;
  bool write;
};

void PrintTo(const ConnectWatch& watch, std::ostream* out) { *out << watch.name; }

constexpr ConnectWatch kToSend{"ToSend", false, true};
constexpr ConnectWatch kBothWays{"BothWays", true, true};

// Waits (bounded) until a connecting socket is ready as `how` watches it: its connect made or
// failed.
bool ConnectDoneWithin(TcpSocket& socket, ConnectWatch how = kToSend,
                       std::chrono::milliseconds timeout = kPatience) {
  TcpWatch watch{&socket, how.read, how.write, false};
  return WaitForTcp(std::span(&watch, 1), timeout) == 1 && watch.ready;
}

// An integer option of the socket behind `socket`, read with the system's own call.
int SocketOption(const TcpSocket& socket, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  if (::getsockopt(static_cast<int>(socket.NativeHandle()), level, name, &value, &length) != 0)
    throw std::runtime_error("getsockopt: " + std::string(std::strerror(errno)));
  return value;
}

// The error the system's text for `code` makes, as every socket failure carries it.
std::string SystemFailureText(int code) {
  return platform::texts::SocketError(code, std::strerror(code));
}

TEST_P(TcpSocketTest, AConnectionOpenedWithoutWaitingCarriesBytesBothWaysAndThenTheClose) {
  TcpSocket client = TcpSocket::Connect(at_);
  ASSERT_TRUE(ConnectDoneWithin(client)) << "the connect to a listener did not finish in time";
  const std::optional<UdpError> failure = client.ConnectFailure();
  ASSERT_FALSE(failure) << failure->what();
  TcpSocket server = AcceptWithin(*listener_);

  // A socket of the peer's own family: an IPv4 peer must be reached where no IPv6 exists.
  EXPECT_EQ(SocketOption(client, SOL_SOCKET, SO_DOMAIN), GetParam().IsIpv4() ? AF_INET : AF_INET6);
  EXPECT_EQ(SocketOption(client, IPPROTO_TCP, TCP_NODELAY), 1)
      << "a small query would wait behind Nagle's delay";
  const Endpoint local = client.LocalEndpoint();
  EXPECT_EQ(local.address, GetParam());
  EXPECT_NE(local.port, 0);

  const std::vector<std::uint8_t> query = Bytes("\0\5query"sv);
  ASSERT_EQ(client.Send(query), query.size());
  EXPECT_EQ(ReceiveWithin(server), Text(query));
  const std::vector<std::uint8_t> answer = Bytes("\0\6answer"sv);
  ASSERT_EQ(server.Send(answer), answer.size());
  EXPECT_EQ(ReceiveWithin(client), Text(answer));

  server.ShutdownSending();
  EXPECT_EQ(ReceiveWithin(client), "") << "the peer's close after its answer";
  client.ShutdownSending();
  EXPECT_EQ(ReceiveWithin(server), "") << "this side's close after its query";
}

// A case's name in a table over both families: the family's, then the case's own.
template <typename Case>
std::string FamilyAndCase(const testing::TestParamInfo<std::tuple<IpAddress, Case>>& info) {
  return std::string(std::get<0>(info.param).IsIpv4() ? "Ipv4" : "Ipv6") +
         std::get<1>(info.param).name;
}

class TcpConnectRefusedTest : public testing::TestWithParam<std::tuple<IpAddress, ConnectWatch>> {
 protected:
  void SetUp() override {
    if (std::get<0>(GetParam()) == kIpv6Loopback && !testsupport::HasIpv6Loopback())
      GTEST_SKIP() << "no IPv6 loopback: no socket binds to [::1]";
  }
};

INSTANTIATE_TEST_SUITE_P(
    FamiliesAndWatches, TcpConnectRefusedTest,
    testing::Combine(testing::Values(kLoopback, kIpv6Loopback),
                     testing::Values(kToSend, ConnectWatch{"ToRead", true, false}, kBothWays)),
    FamilyAndCase<ConnectWatch>);

TEST_P(TcpConnectRefusedTest, AConnectToAClosedPortWakesTheWaitAndIsToldAsRefused) {
  const auto& [address, how] = GetParam();
  ClosedPort closed(address);
  TcpSocket client = TcpSocket::Connect(closed.At());
  ASSERT_TRUE(ConnectDoneWithin(client, how))
      << "a refused connect watched " << how.name << " did not wake the wait";

  const std::optional<UdpError> failure = client.ConnectFailure();
  ASSERT_TRUE(failure) << "a refused connect was taken for a connection";
  EXPECT_EQ(failure->Code(), ECONNREFUSED) << failure->what();
  EXPECT_EQ(failure->what(), SystemFailureText(ECONNREFUSED));

  // The system forgets the failure as it tells it; asked again, it is still no connection.
  const std::optional<UdpError> again = client.ConnectFailure();
  ASSERT_TRUE(again) << "a refused connect, asked a second time, was taken for a connection";
  EXPECT_EQ(again->Code(), ENOTCONN) << again->what();
}

TEST_P(TcpSocketTest, AConnectThePeerDoesNotAnswerStaysUnreadyAndIsNoConnection) {
  // A listener whose queue of waiting connections is full drops the next one's first packet
  // without a word, as a peer that never answers does: the system would try again only after
  // a second, by when the wait here is long over.
  listener_ = TcpSocket::Listen({GetParam(), 0}, 0);
  at_ = listener_->LocalEndpoint();
  TcpSocket first = TcpSocket::Connect(at_);
  ASSERT_TRUE(ConnectDoneWithin(first));
  ASSERT_FALSE(first.ConnectFailure());
  ASSERT_TRUE(Readable(*listener_)) << "the first connection does not wait to be taken";

  TcpSocket unanswered = TcpSocket::Connect(at_);
  EXPECT_FALSE(ConnectDoneWithin(unanswered, kBothWays, 200ms))
      << "a connect under way was found ready";
  const std::optional<UdpError> failure = unanswered.ConnectFailure();
  ASSERT_TRUE(failure) << "a connect under way was taken for a connection";
  EXPECT_EQ(failure->Code(), ENOTCONN) << failure->what();
}

// How a peer ends a connection it took, or was about to take, with a reset.
struct PeerReset {
  const char* name;
  bool accepted;  // reset by the connection's own socket, else by closing the listener
};

void PrintTo(const PeerReset& reset, std::ostream* out) { *out << reset.name; }

class TcpConnectResetTest : public testing::TestWithParam<std::tuple<IpAddress, PeerReset>> {
 protected:
  void SetUp() override {
    if (std::get<0>(GetParam()) == kIpv6Loopback && !testsupport::HasIpv6Loopback())
      GTEST_SKIP() << "no IPv6 loopback: no socket binds to [::1]";
  }
};

INSTANTIATE_TEST_SUITE_P(FamiliesAndResets, TcpConnectResetTest,
                         testing::Combine(testing::Values(kLoopback, kIpv6Loopback),
                                          testing::Values(PeerReset{"AfterTakingIt", true},
                                                          PeerReset{"ByClosingItsListener",
                                                                    false})),
                         FamilyAndCase<PeerReset>);

TEST_P(TcpConnectResetTest, AConnectionThePeerResetsWakesTheWaitAndItsReadThrows) {
  const auto& [address, reset] = GetParam();
  std::optional<TcpSocket> listener = TcpSocket::Listen({address, 0}, kBacklog);
  TcpSocket client = TcpSocket::Connect(listener->LocalEndpoint());
  ASSERT_TRUE(ConnectDoneWithin(client));
  ASSERT_FALSE(client.ConnectFailure()) << "the connect itself was made";

  if (reset.accepted) {
    TcpSocket server = AcceptWithin(*listener);
    const linger abort{1, 0};
    ::setsockopt(static_cast<int>(server.NativeHandle()), SOL_SOCKET, SO_LINGER, &abort,
                 sizeof abort);
  }                  // the accepted connection closes here, with a reset
  listener.reset();  // a connection still waiting in its queue is reset with it

  ASSERT_TRUE(Readable(client)) << "the reset did not wake the wait";
  std::vector<std::uint8_t> buffer(16);
  try {
    client.Receive(buffer);
    FAIL() << "a reset connection read as if it were open or closed in order";
  } catch (const UdpError& error) {
    EXPECT_EQ(error.Code(), ECONNRESET) << error.what();
    EXPECT_EQ(error.what(), SystemFailureText(ECONNRESET));
  }
}

TEST(TcpConnect, AConnectTheSystemRefusesAtOnceThrowsItsReason) {
  // No route leads a TCP connection to the broadcast address: the system refuses it before
  // anything is sent, so no packet leaves this machine.
  try {
    TcpSocket::Connect({IpAddress::Ipv4(0xffffffff), 53});
    FAIL() << "a connect to the broadcast address was taken as under way";
  } catch (const UdpError& error) {
    EXPECT_EQ(error.Code(), ENETUNREACH) << error.what();
    EXPECT_EQ(error.what(), SystemFailureText(ENETUNREACH));
  }
}

}  // namespace
