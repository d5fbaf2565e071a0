// The POSIX UDP backend on real loopback sockets: every port is picked by the system.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/SystemTexts.h"
#include "platform/Udp.h"
#include "support/Loopback.h"
#include "support/WithoutNameServer.h"

namespace {

using platform::Endpoint;
using platform::ParseDottedIpv4;
using platform::ResolveHost;
using platform::UdpError;
using platform::UdpReceived;
using platform::UdpSocket;
using platform::UdpWaiter;

constexpr platform::IpAddress V4(std::uint32_t bits) { return platform::IpAddress::Ipv4(bits); }
constexpr platform::IpAddress kLoopback = V4(0x7f000001);
constexpr platform::IpAddress kIpv6Loopback = platform::IpAddress::Ipv6Loopback();

// The IPv6 address of eight 16-bit groups.
platform::IpAddress V6(const std::array<std::uint16_t, 8>& groups) {
  // Groups are given in host order and stored most significant byte first, so the group 0x2001 at
  // index 0 becomes byte 0 = 0x20 and byte 1 = 0x01. The narrowing cast in the second assignment
  // drops the upper half.
  platform::IpAddress::Bytes bytes{};
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(groups[i]);
  }
  return platform::IpAddress::Ipv6(bytes);
}

// The length comes from the view, so a literal gives its characters without the terminating zero:
// "hello" is five bytes.
std::vector<std::uint8_t> Bytes(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Port 0 leaves the choice of a free port to the system, so tests do not collide with each other
// or with services. A caller learns the port from LocalEndpoint() afterwards.
UdpSocket BoundToLoopback() {
  UdpSocket socket;
  socket.Bind({kLoopback, 0});
  return socket;
}

// Waits (bounded) until the socket has something to read, without taking it.
bool BecomesReadable(const UdpSocket& socket, int timeoutMs = 2000) {
  // poll() reports POLLERR even when it was not asked for, so a result of 1 means either a queued
  // datagram or a pending socket error. PendingRefusalIsDrainedAsNothing relies on this. A timeout
  // gives 0 and a failed poll gives -1, and both count as not readable.
  pollfd polled{static_cast<int>(socket.NativeHandle()), POLLIN, 0};
  return ::poll(&polled, 1, timeoutMs) == 1;
}

// Whether a datagram from `source` is a stranger's: another test run on this machine may send to
// a port that this test's socket took after it was let go. A stranger's datagram is noted on
// standard error and never read as the test's.
bool IsStranger(const UdpReceived& got, const Endpoint& from) {
  if (got.source == from) return false;
  std::cerr << "UdpTest: skipped a datagram from " << platform::ToText(got.source) << ", not from "
            << platform::ToText(from) << "\n";
  return true;
}

// Takes the next datagram from `from`, waiting up to 2 s; strangers' datagrams are skipped.
std::optional<UdpReceived> ReceiveWithin(UdpSocket& socket, std::span<std::uint8_t> buffer,
                                         const Endpoint& from) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !BecomesReadable(socket, static_cast<int>(left.count())))
      return std::nullopt;
    std::optional<UdpReceived> got = socket.ReceiveFrom(buffer);
    if (got && !IsStranger(*got, from)) return got;
  }
}

// Whether nothing from `from` arrives within 50 ms; strangers' datagrams are skipped.
bool NothingFrom(UdpSocket& socket, const Endpoint& from) {
  std::vector<std::uint8_t> room(70000);
  while (BecomesReadable(socket, 50)) {
    const std::optional<UdpReceived> got = socket.ReceiveFrom(room);
    if (got && !IsStranger(*got, from)) return false;
  }
  return true;
}

TEST(UdpToText, FormatsAddressMostSignificantByteFirst) {
  struct Case {
    Endpoint endpoint;
    const char* text;
  };
  // The bits are read from the top byte down: 0xc0000202 splits into c0, 00, 02, 02 and so prints
  // as 192.0.2.2. The last two rows pin the lowest and highest value of address and port.
  const Case cases[] = {
      {{kLoopback, 53}, "127.0.0.1:53"},
      {{V4(0xc0000202), 8080}, "192.0.2.2:8080"},
      {{V4(0), 0}, "0.0.0.0:0"},
      {{V4(0xffffffff), 65535}, "255.255.255.255:65535"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::ToText(c.endpoint), c.text);
}

TEST(UdpParseDottedIpv4, AcceptsExactlyFourDecimalNumbersWithoutLeadingZeros) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> address;
  };
  const Case cases[] = {
      {"127.0.0.1", 0x7f000001},
      {"1.2.3.4", 0x01020304},
      {"0.0.0.0", 0},
      {"255.255.255.255", 0xffffffff},
      {"192.0.2.0", 0xc0000200},
      // Octal to inet_aton and others, refused by inet_pton: a leading zero has no one meaning.
      {"010.0.0.1", std::nullopt},
      {"192.0.2.01", std::nullopt},
      {"1.00.2.3", std::nullopt},
      {"000000255.0.0.8", std::nullopt},
      {"", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"1.1.1.256", std::nullopt},
      {"99999999999.1.1.1", std::nullopt},  // must not wrap around
      {"1..2.3", std::nullopt},
      {".1.2.3", std::nullopt},
      {"1.2.3.", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"+1.2.3.4", std::nullopt},
      {"1.2.3.-4", std::nullopt},
      {"0x7f.0.0.1", std::nullopt},
      {"1.2.3.4a", std::nullopt},
      {"localhost", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDottedIpv4(c.text), c.address);
  }
}

TEST(UdpResolveHost, LocalhostDottedAndEmpty) {
  struct Case {
    const char* host;
    std::optional<platform::IpAddress> address;
  };
  const Case cases[] = {
      {"LOCALHOST", kLoopback},      {"LocalHost", kLoopback},    {"localhost", kLoopback},
      {"127.0.0.5", V4(0x7f000005)}, {"010.0.0.1", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(ResolveHost(c.host), c.address);
  }
}

// A name other than localhost from /etc/hosts goes through the system's lookup without
// reaching any name server.
TEST(UdpResolveHost, LooksUpNameFromHostsFile) {
  std::ifstream hosts("/etc/hosts");
  std::string line;
  std::string name;
  std::uint32_t expected = 0;
  // The first line that yields a usable name ends the search, so the name and the expected address
  // come from the same line. If the file cannot be opened, getline fails at once, the name stays
  // empty and the test is skipped.
  while (name.empty() && std::getline(hosts, line)) {
    // Cuts off a trailing comment. Without a '#', find() gives npos and substr() keeps the whole
    // line.
    std::istringstream fields(line.substr(0, line.find('#')));
    std::string address;
    if (!(fields >> address)) continue;
    // Lines with an IPv6 address such as ::1 do not parse as dotted IPv4 and are passed over,
    // since the expected value is held as 32 bits.
    const auto parsed = ParseDottedIpv4(address);
    if (!parsed) continue;
    std::string candidate;
    while (fields >> candidate) {
      // A candidate spelled as localhost or as a dotted address is passed over, because
      // ResolveHost could answer it without consulting the hosts file, and the test would then
      // prove nothing about the lookup.
      if (strcasecmp(candidate.c_str(), "localhost") != 0 && !ParseDottedIpv4(candidate)) {
        name = candidate;
        expected = *parsed;
        break;
      }
    }
  }
  if (name.empty()) GTEST_SKIP() << "/etc/hosts names no IPv4 host besides localhost";
  SCOPED_TRACE(name);
  EXPECT_EQ(ResolveHost(name), V4(expected));
}

// An unknown name is asked of a name server; in a private mount namespace resolv.conf points
// to 127.0.0.1, where nobody answers, so the lookup fails without leaving the machine.
TEST(UdpResolveHost, UnknownNameGivesNone) {
  // The lambda only reports its finding as text, and the assertion is made out here. No text at
  // all means the namespace could not be had, which skips the test instead of failing it.
  const std::optional<std::string> failures = testsupport::RunWithoutNameServer([] {
    return std::string(ResolveHost("no-such-host.invalid").has_value()
                           ? "an unknown name resolved to an address"
                           : "");
  });
  if (!failures) GTEST_SKIP() << "no private mount namespace available";
  EXPECT_EQ(*failures, "");
}

// Members are initialised in the order they are declared, so receiver_ must stay above to_, which
// reads its port. to_ is a copy and still names the port after a test moves receiver_ away. The
// 70000-byte buffer is larger than the largest IPv4 UDP payload of 65507 bytes, so a receive into
// it is not cut.
class UdpSocketTest : public ::testing::Test {
 protected:
  UdpSocket receiver_ = BoundToLoopback();
  Endpoint to_ = receiver_.LocalEndpoint();
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(70000);
};

TEST_F(UdpSocketTest, DeliversDatagramsWithTheirSource) {
  UdpSocket sender = BoundToLoopback();
  const Endpoint from = sender.LocalEndpoint();
  ASSERT_EQ(from.address, kLoopback);
  ASSERT_NE(from.port, 0);

  const std::vector<std::vector<std::uint8_t>> payloads = {
      Bytes("hello"),
      {},                                      // empty: must arrive as a datagram, not as "none"
      std::vector<std::uint8_t>(65507, 0xa5),  // the largest IPv4 UDP payload
  };
  for (const auto& payload : payloads) {
    SCOPED_TRACE(payload.size());
    sender.SendTo(to_, payload);
    const auto got = ReceiveWithin(receiver_, buffer_, from);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size, payload.size());
    EXPECT_FALSE(got->truncated);
    EXPECT_EQ(got->source, from);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), buffer_.begin()));
  }
}

TEST_F(UdpSocketTest, UnboundSenderGetsAPortAtFirstSendAndKeepsIt) {
  UdpSocket sender;
  EXPECT_EQ(sender.LocalEndpoint().port, 0);
  EXPECT_TRUE(sender.LocalEndpoint().address.IsUnspecified()) << sender.LocalEndpoint();
  const auto payload = Bytes("x");

  sender.SendTo(to_, payload);
  const auto first = ReceiveWithin(receiver_, buffer_, {kLoopback, sender.LocalEndpoint().port});
  ASSERT_TRUE(first.has_value());
  const std::uint16_t port = sender.LocalEndpoint().port;
  EXPECT_NE(port, 0);
  EXPECT_EQ(first->source.port, port);

  sender.SendTo(to_, payload);
  const auto second = ReceiveWithin(receiver_, buffer_, {kLoopback, sender.LocalEndpoint().port});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->source.port, port);
  EXPECT_EQ(sender.LocalEndpoint().port, port);
}

TEST_F(UdpSocketTest, LongDatagramIsCutAndConsumed) {
  struct Case {
    std::size_t datagram;
    std::size_t buffer;
    std::size_t size;
    bool truncated;
  };
  const Case cases[] = {
      {6, 4, 4, true},
      {6, 6, 6, false},
      {6, 0, 0, true},
      {0, 0, 0, false},
  };
  UdpSocket sender = BoundToLoopback();
  const auto next = Bytes("next");
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.datagram << " bytes into " << c.buffer);
    const auto payload = Bytes(std::string_view("abcdef").substr(0, c.datagram));
    sender.SendTo(to_, payload);
    sender.SendTo(to_, next);

    std::vector<std::uint8_t> small(c.buffer, 0);
    const auto cut = ReceiveWithin(receiver_, small, sender.LocalEndpoint());
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(cut->size, c.size);
    EXPECT_EQ(cut->truncated, c.truncated);
    EXPECT_TRUE(
        std::equal(small.begin(), small.begin() + static_cast<long>(c.size), payload.begin()));

    // The rest of the long datagram is gone: the next receive sees the next datagram.
    const auto following = ReceiveWithin(receiver_, buffer_, sender.LocalEndpoint());
    ASSERT_TRUE(following.has_value());
    EXPECT_EQ(std::string(buffer_.begin(), buffer_.begin() + static_cast<long>(following->size)),
              "next");
  }
}

// Batches: the datagrams of one batch leave and arrive in order, each whole, with a receive
// batch cut short by what is queued and by its slots; a datagram the system refuses ends a
// send batch at its place.
TEST_F(UdpSocketTest, BatchesKeepOrderSizesAndSources) {
  UdpSocket sender = BoundToLoopback();
  std::vector<std::vector<std::uint8_t>> payloads;
  for (int i = 0; i < 150; ++i)
    payloads.push_back(
        std::vector<std::uint8_t>(i % 7 == 0 ? 0 : 9 + i, static_cast<std::uint8_t>(i)));
  payloads[3] = std::vector<std::uint8_t>(100, 0x33);  // longer than its slot: cut, flagged
  std::vector<platform::UdpOutgoing> batch;
  for (const auto& payload : payloads) batch.push_back({to_, payload});
  const platform::UdpBatchSent sent = sender.TrySendBatch(batch);
  ASSERT_EQ(sent.sent, payloads.size());  // more than one system call's worth
  EXPECT_EQ(sent.error, 0);
  ASSERT_TRUE(BecomesReadable(receiver_));

  std::vector<std::uint8_t> rooms(80 * 64);
  std::vector<platform::UdpReceiveSlot> slots(80);
  for (std::size_t i = 0; i < slots.size(); ++i)
    slots[i].buffer = std::span(rooms).subspan(i * 64, 64);
  std::size_t next = 0;
  for (int round = 0; round < 50 && next < payloads.size(); ++round) {
    const std::size_t taken = receiver_.ReceiveBatch(slots);
    ASSERT_LE(taken, slots.size());
    for (std::size_t i = 0; i < taken; ++i) {
      const platform::UdpReceived& got = slots[i].received;
      if (IsStranger(got, sender.LocalEndpoint())) continue;
      SCOPED_TRACE(next);
      const auto& payload = payloads[next++];
      EXPECT_EQ(got.truncated, payload.size() > 64);
      EXPECT_EQ(got.size, std::min<std::size_t>(payload.size(), 64));
      EXPECT_EQ(got.source, sender.LocalEndpoint());
      EXPECT_TRUE(std::equal(slots[i].buffer.begin(),
                             slots[i].buffer.begin() + static_cast<long>(got.size),
                             payload.begin()));
    }
    if (next < payloads.size()) BecomesReadable(receiver_, 200);
  }
  EXPECT_EQ(next, payloads.size());
  // Nothing of the sender's queued: none at once.
  for (std::size_t taken = receiver_.ReceiveBatch(slots); taken > 0;
       taken = receiver_.ReceiveBatch(slots)) {
    for (std::size_t i = 0; i < taken; ++i)
      EXPECT_TRUE(IsStranger(slots[i].received, sender.LocalEndpoint()));
  }
}

TEST_F(UdpSocketTest, RefusedDatagramEndsASendBatchAtItsPlace) {
  UdpSocket sender = BoundToLoopback();
  const auto small = Bytes("ok");
  const std::vector<std::uint8_t> huge(70000, 1);  // larger than any IPv4 UDP datagram
  const std::vector<platform::UdpOutgoing> batch = {
      {to_, small}, {to_, small}, {to_, huge}, {to_, small}};
  const platform::UdpBatchSent sent = sender.TrySendBatch(batch);
  EXPECT_EQ(sent.sent, 2u);
  EXPECT_EQ(sent.error, EMSGSIZE);
  const platform::UdpBatchSent rest = sender.TrySendBatch(std::span(batch).subspan(3));
  EXPECT_EQ(rest.sent, 1u);
  for (int i = 0; i < 3; ++i) {
    const auto got = ReceiveWithin(receiver_, buffer_, sender.LocalEndpoint());
    ASSERT_TRUE(got.has_value()) << i;
    EXPECT_EQ(got->size, 2u);
  }
}

TEST_F(UdpSocketTest, EmptyQueueGivesNoneAtOnce) {
  // Connected to a peer that stays silent, so that no other process's datagram reaches it.
  UdpSocket silent = BoundToLoopback();
  receiver_.Connect(silent.LocalEndpoint());
  EXPECT_FALSE(receiver_.ReceiveFrom(buffer_).has_value());
  UdpSocket unbound;
  EXPECT_FALSE(unbound.ReceiveFrom(buffer_).has_value());
}

TEST_F(UdpSocketTest, BindToAPortInUseGivesTheServiceText) {
  UdpSocket second;
  try {
    second.Bind(to_);
    FAIL() << "bound twice to " << platform::ToText(to_);
  } catch (const UdpError& error) {
    EXPECT_EQ(error.Code(), EADDRINUSE);
    EXPECT_EQ(error.what(), platform::texts::kAddressInUse);
  }
  // All local addresses overlap the loopback binding as well.
  EXPECT_THROW(second.Bind({V4(0), to_.port}), UdpError);
}

TEST_F(UdpSocketTest, OtherBindErrorsGiveNumberAndSystemText) {
  struct Case {
    const char* what;
    bool boundBefore;
    Endpoint endpoint;
    int code;
  };
  const Case cases[] = {
      {"address not on this machine", false, {V4(0xc6336401), 0}, EADDRNOTAVAIL},  // 198.51.100.1
      {"socket already bound", true, {kLoopback, 0}, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UdpSocket socket;
    // The second case needs a socket that already has its port, because it is the repeated bind
    // that gives EINVAL. The first case must start unbound so that the address is what the system
    // objects to.
    if (c.boundBefore) socket.Bind({kLoopback, 0});
    try {
      socket.Bind(c.endpoint);
      ADD_FAILURE() << "bind succeeded";
    } catch (const UdpError& error) {
      EXPECT_EQ(error.Code(), c.code);
      // The expected text is built from strerror() at run time, so the check does not depend on
      // how the C library words the error.
      EXPECT_EQ(error.what(), platform::texts::SocketError(c.code, std::strerror(c.code)));
    }
  }
}

TEST_F(UdpSocketTest, SendErrorsThrowWithNumberAndSystemText) {
  struct Case {
    const char* what;
    std::size_t size;
    Endpoint to;
    int code;
  };
  const Case cases[] = {
      {"65,535 bytes", 65535, to_, EMSGSIZE},
      {"one byte over the limit", 65508, to_, EMSGSIZE},
      {"loopback broadcast with broadcast off", 1, {V4(0x7fffffff), to_.port}, EACCES},
  };
  UdpSocket sender = BoundToLoopback();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::uint8_t> payload(c.size, 1);
    try {
      sender.SendTo(c.to, payload);
      ADD_FAILURE() << "send succeeded";
    } catch (const UdpError& error) {
      EXPECT_EQ(error.Code(), c.code);
      EXPECT_EQ(error.what(), platform::texts::SocketError(c.code, std::strerror(c.code)));
    }
  }
  // Nothing of the failed sends arrived.
  EXPECT_TRUE(NothingFrom(receiver_, sender.LocalEndpoint()));
}

// An IPv4 socket cannot reach IPv6: every call with an IPv6 address is refused with the
// system's "address family not supported", having done nothing, and a batch ends before it.
TEST_F(UdpSocketTest, Ipv4SocketRefusesIpv6AddressesWithTheFamilyError) {
  UdpSocket socket(platform::SocketFamily::kIpv4);
  EXPECT_FALSE(socket.ReachesIpv6());
  const std::string text = platform::texts::SocketError(EAFNOSUPPORT, std::strerror(EAFNOSUPPORT));
  const auto payload = Bytes("v6");
  for (const platform::IpAddress& address :
       {kIpv6Loopback, V6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 0x53})}) {
    const Endpoint target{address, to_.port};
    struct Call {
      const char* what;
      std::function<void()> run;
    };
    const Call calls[] = {
        {"Bind",
         [&] {
           socket.Bind({address, 0});
         }},
        {"Connect", [&] { socket.Connect(target); }},
        {"SendTo", [&] { socket.SendTo(target, payload); }},
        {"TrySendTo", [&] { socket.TrySendTo(target, payload); }},
    };
    for (const Call& call : calls) {
      SCOPED_TRACE(testing::Message() << call.what << " " << target);
      try {
        call.run();
        ADD_FAILURE() << "an IPv4 socket took an IPv6 address";
      } catch (const UdpError& error) {
        EXPECT_EQ(error.Code(), EAFNOSUPPORT);
        EXPECT_EQ(error.what(), text);
      }
    }
  }
  EXPECT_FALSE(socket.Peer().has_value());
  EXPECT_EQ(socket.LocalEndpoint(), Endpoint{}) << "a refused call took a port";

  const Endpoint ipv6{kIpv6Loopback, to_.port};
  const std::vector<platform::UdpOutgoing> batch = {
      {to_, payload}, {to_, payload}, {ipv6, payload}, {to_, payload}};
  const platform::UdpBatchSent first = socket.TrySendBatch(batch);
  EXPECT_EQ(first.sent, 2u);
  EXPECT_EQ(first.error, EAFNOSUPPORT);
  const platform::UdpBatchSent atIt = socket.TrySendBatch(std::span(batch).subspan(2));
  EXPECT_EQ(atIt.sent, 0u);
  EXPECT_EQ(atIt.error, EAFNOSUPPORT);
  const platform::UdpBatchSent rest = socket.TrySendBatch(std::span(batch).subspan(3));
  EXPECT_EQ(rest.sent, 1u);
  EXPECT_EQ(rest.error, 0);
  for (int i = 0; i < 3; ++i) {
    const auto got =
        ReceiveWithin(receiver_, buffer_, (Endpoint{kLoopback, socket.LocalEndpoint().port}));
    ASSERT_TRUE(got.has_value()) << i;
    EXPECT_EQ(got->source, (Endpoint{kLoopback, socket.LocalEndpoint().port}));
  }
  EXPECT_TRUE(NothingFrom(receiver_, Endpoint{kLoopback, socket.LocalEndpoint().port}));
}

TEST_F(UdpSocketTest, MovedSocketKeepsItsBindingAndFreesItOnce) {
  UdpSocket moved(std::move(receiver_));
  EXPECT_EQ(receiver_.NativeHandle(), -1);
  EXPECT_EQ(moved.LocalEndpoint(), to_);

  UdpSocket sender = BoundToLoopback();
  sender.SendTo(to_, Bytes("m"));
  EXPECT_TRUE(ReceiveWithin(moved, buffer_, sender.LocalEndpoint()).has_value());

  // Assigning over a socket closes it: its port is free again.
  UdpSocket other = BoundToLoopback();
  const Endpoint otherEnd = other.LocalEndpoint();
  other = std::move(moved);
  EXPECT_EQ(other.LocalEndpoint(), to_);
  UdpSocket reuse;
  EXPECT_NO_THROW(reuse.Bind(otherEnd));
}

// The socket is moved into an inner scope so that it is destroyed there, ahead of the fixture.
// Binding to to_ then succeeds only if the destructor really released the port.
TEST_F(UdpSocketTest, DestroyedSocketFreesItsPort) {
  { UdpSocket gone = std::move(receiver_); }
  UdpSocket again;
  EXPECT_NO_THROW(again.Bind(to_));
}

TEST_F(UdpSocketTest, ReceiveBufferRequestReachesTheSystem) {
  const int fd = static_cast<int>(receiver_.NativeHandle());
  // Asks the system through the raw descriptor instead of trusting a value remembered by the
  // socket class. Copying the number is enough, as receiver_ keeps the descriptor open during the
  // test.
  auto current = [fd] {
    int bytes = 0;
    socklen_t length = sizeof bytes;
    ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, &length);
    return bytes;
  };
  const int before = current();
  receiver_.SetReceiveBuffer(before * 4);
  // Checks only for growth, not for the exact size: the system may cap the request, and Linux
  // reports twice the value that was set.
  EXPECT_GT(current(), before);
  EXPECT_NO_THROW(receiver_.SetReceiveBuffer(-1));
  EXPECT_NO_THROW(UdpSocket().SetReceiveBuffer(0));
}

// A refused earlier send (ICMP port unreachable) shows as a pending socket error. Linux
// reports it only on a connected socket, so the test connects the handle itself.
TEST_F(UdpSocketTest, PendingRefusalIsDrainedAsNothing) {
  // Binding and then assigning an empty socket over it yields an endpoint whose number is known
  // and on which nothing listens any more.
  UdpSocket closed = BoundToLoopback();
  const Endpoint nobody = closed.LocalEndpoint();
  closed = UdpSocket();

  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(nobody.address.Ipv4Bits());
  peer.sin_port = htons(nobody.port);
  const int fd = static_cast<int>(receiver_.NativeHandle());
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer), 0);
  receiver_.SendTo(nobody, Bytes("?"));

  UdpSocket* sockets[] = {&receiver_};
  UdpWaiter waiter(sockets);
  if (!BecomesReadable(receiver_)) GTEST_SKIP() << "no port-unreachable report on this system";
  // The result is a bit mask, and bit 0 stands for the single socket watched. A pending error has
  // to count as ready, or it would stay unnoticed until some later call ran into it.
  EXPECT_EQ(waiter.Wait(0), 1u) << "a pending error must wake the waiter";
  std::optional<UdpReceived> got;
  // Taking the error off the socket is the receive's task here: it must neither throw nor claim a
  // datagram, and the wait after it proves that the socket is quiet again.
  EXPECT_NO_THROW(got = receiver_.ReceiveFrom(buffer_));
  EXPECT_FALSE(got.has_value());
  EXPECT_EQ(waiter.Wait(0), 0u) << "the error was not taken off the socket";
}

// Connected sockets: only the peer gets through, anyone else finds a closed port; a closed
// port at the peer is reported once, on the next call, and is no failure of it.
class UdpConnectedTest : public ::testing::Test {
 protected:
  /// A port on 127.0.0.1 that was free a moment ago and is closed now.
  static Endpoint ClosedPort() {
    // The returned endpoint is formed before `gone` is destroyed, so it carries the real port, and
    // the port closes on return.
    UdpSocket gone = BoundToLoopback();
    return gone.LocalEndpoint();
  }
  /// Whether the report of a refusal (or a datagram) is queued on `socket`, within `timeoutMs`.
  static bool HasSomethingQueued(UdpSocket& socket, int timeoutMs = 2000) {
    UdpSocket* watched[] = {&socket};
    UdpWaiter waiter(watched);
    return waiter.Wait(timeoutMs) == 1;
  }
  /// Whether the system holds the report of a refused earlier datagram for `socket`, within
  /// `timeoutMs`; the report stays.
  static bool ErrorQueuedWithin(const UdpSocket& socket, int timeoutMs = 2000) {
    // With no events requested, poll() can still report POLLERR, so a waiting datagram does not
    // satisfy this check. Polling does not clear the error either, which leaves it for the call
    // under test.
    pollfd polled{static_cast<int>(socket.NativeHandle()), 0, 0};
    return ::poll(&polled, 1, timeoutMs) == 1 && (polled.revents & POLLERR) != 0;
  }
  /// Whether `probe`'s next send to `to` meets the report of a refused earlier datagram.
  static bool NextSendMeetsARefusal(UdpSocket& probe, const Endpoint& to) {
    // The wait comes first because the report arrives some time after the datagram that caused it,
    // and a send made too early would succeed and look like an open port. The empty datagram then
    // runs into the error, and `retried` equal to 1 shows that it did. The report is used up by
    // this.
    if (!ErrorQueuedWithin(probe)) return false;
    const std::vector<std::uint8_t> nothing;
    const std::array<platform::UdpOutgoing, 1> again{{{to, nothing}}};
    return probe.TrySendBatch(again).retried == 1;
  }

  UdpSocket peer_ = BoundToLoopback();
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(512);
};

TEST_F(UdpConnectedTest, TakesOnlyItsPeersDatagramsAndIsClosedToEveryoneElse) {
  UdpSocket socket;
  socket.Connect(peer_.LocalEndpoint());
  EXPECT_EQ(socket.Peer(), peer_.LocalEndpoint());
  const Endpoint local = socket.LocalEndpoint();
  EXPECT_EQ(local.address, kLoopback) << "the local address that routes to the peer";
  ASSERT_NE(local.port, 0);

  struct Stranger {
    const char* what;
    platform::IpAddress address;
  };
  for (const Stranger& stranger :
       {Stranger{"another port", kLoopback}, Stranger{"another address", V4(0x7f000009)}}) {
    SCOPED_TRACE(stranger.what);
    UdpSocket probe;
    probe.Bind({stranger.address, 0});
    probe.Connect(local);
    probe.SendTo(local, Bytes("stranger"));
    EXPECT_TRUE(NextSendMeetsARefusal(probe, local)) << "answered as an open port";
  }
  EXPECT_FALSE(HasSomethingQueued(socket, 50));

  peer_.SendTo(local, Bytes("peer"));
  const auto got = ReceiveWithin(socket, buffer_, peer_.LocalEndpoint());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->source, peer_.LocalEndpoint());
  EXPECT_EQ(std::string(buffer_.begin(), buffer_.begin() + 4), "peer");
}

TEST_F(UdpConnectedTest, SendAfterAClosedPortsReportIsTriedOnceMoreAndArrives) {
  struct Case {
    const char* what;
    bool batch;  // TrySendBatch, else SendTo
  };
  for (const Case& c : {Case{"batch", true}, Case{"single send", false}}) {
    SCOPED_TRACE(c.what);
    const Endpoint to = ClosedPort();
    UdpSocket socket;
    socket.Connect(to);
    socket.SendTo(to, Bytes("lost"));
    ASSERT_TRUE(ErrorQueuedWithin(socket)) << "no port-unreachable report";

    UdpSocket back;
    back.Bind(to);
    const auto payload = Bytes("after");
    if (c.batch) {
      const std::array<platform::UdpOutgoing, 2> batch{{{to, payload}, {to, payload}}};
      const platform::UdpBatchSent sent = socket.TrySendBatch(batch);
      EXPECT_EQ(sent.sent, 2u);
      EXPECT_EQ(sent.error, 0);
      EXPECT_EQ(sent.retried, 1u);
    } else {
      EXPECT_NO_THROW(socket.SendTo(to, payload));
    }
    for (int i = 0; i < (c.batch ? 2 : 1); ++i) {
      const auto got = ReceiveWithin(back, buffer_, socket.LocalEndpoint());
      ASSERT_TRUE(got.has_value()) << i;
      EXPECT_EQ(got->size, payload.size());
    }
  }
}

TEST_F(UdpConnectedTest, ReceiveTakesWhatIsQueuedBehindAClosedPortsReport) {
  for (const bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "ReceiveBatch" : "ReceiveFrom");
    UdpSocket peer = BoundToLoopback();
    const Endpoint to = peer.LocalEndpoint();
    UdpSocket socket;
    socket.Connect(to);
    // The order of these steps matters. The datagram has to be queued while the peer is open, and
    // only after the peer is closed does the send below provoke a refusal. The lengths tell the
    // two texts apart: "queued" has six bytes, "refused" has seven.
    peer.SendTo(socket.LocalEndpoint(), Bytes("queued"));
    ASSERT_TRUE(HasSomethingQueued(socket));
    peer = UdpSocket();
    socket.SendTo(to, Bytes("refused"));  // the report now comes before the queued datagram
    ASSERT_TRUE(ErrorQueuedWithin(socket)) << "no port-unreachable report";

    if (batch) {
      std::vector<platform::UdpReceiveSlot> slots(4);
      // All four slots may share one buffer, because a single datagram is expected and its
      // contents are not compared.
      for (auto& slot : slots) slot.buffer = buffer_;
      ASSERT_EQ(socket.ReceiveBatch(slots), 1u);
      EXPECT_EQ(slots[0].received.size, 6u);
    } else {
      const auto got = socket.ReceiveFrom(buffer_);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->size, 6u);
    }
    // Neither the report nor a second copy of the datagram may be left after the call above.
    EXPECT_FALSE(socket.ReceiveFrom(buffer_).has_value());
  }
}

TEST_F(UdpConnectedTest, ConnectingAgainMovesToTheNewPeer) {
  UdpSocket socket;
  socket.Connect(peer_.LocalEndpoint());
  UdpSocket second;
  second.Bind({V4(0x7f000002), 0});
  const Endpoint next = second.LocalEndpoint();
  socket.Connect(next);
  EXPECT_EQ(socket.Peer(), next);
  const Endpoint local = socket.LocalEndpoint();
  ASSERT_NE(local.port, 0);

  // The old peer now finds a closed port; the new one gets through both ways.
  peer_.Connect(local);
  peer_.SendTo(local, Bytes("old"));
  EXPECT_TRUE(NextSendMeetsARefusal(peer_, local));
  socket.SendTo(next, Bytes("to the new peer"));
  const auto arrived = ReceiveWithin(second, buffer_, local);
  ASSERT_TRUE(arrived.has_value());
  EXPECT_EQ(arrived->source, local);
  second.SendTo(local, Bytes("back"));
  const auto back = ReceiveWithin(socket, buffer_, next);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->source, next);

  UdpSocket moved(std::move(socket));
  EXPECT_EQ(moved.Peer(), next);
  EXPECT_FALSE(socket.Peer().has_value());
}

TEST_F(UdpConnectedTest, FailedConnectLeavesNoPeerAndNoOpenPort) {
  UdpSocket socket;
  const Endpoint broadcast{V4(0x7fffffff), peer_.LocalEndpoint().port};  // broadcast is off
  try {
    socket.Connect(broadcast);
    FAIL() << "connected to a broadcast address";
  } catch (const UdpError& error) {
    EXPECT_EQ(error.Code(), EACCES);
    EXPECT_EQ(error.what(), platform::texts::SocketError(EACCES, std::strerror(EACCES)));
  }
  // An unbound socket could have been given a port on the way to the refusal. Such a port would be
  // open to everyone, as no peer restricts it, so both the peer and the port must be absent.
  EXPECT_FALSE(socket.Peer().has_value());
  EXPECT_EQ(socket.LocalEndpoint().port, 0);
}

// Whether this machine has an IPv6 loopback: a socket binds to [::1].
bool HasIpv6Loopback() {
  // Two conditions have to hold: the default socket must handle IPv6 at all, and [::1] must accept
  // a bind. Only UdpError is turned into "no"; other exceptions pass through and fail the test.
  try {
    UdpSocket socket;
    if (!socket.ReachesIpv6()) return false;
    socket.Bind({kIpv6Loopback, 0});
    return true;
  } catch (const UdpError&) {
    return false;
  }
}

// The family is named explicitly so that the peer is a real IPv4 socket, and the dual-stack socket
// under test is the one that has to bridge the families.
UdpSocket Ipv4SocketOnLoopback() {
  UdpSocket socket(platform::SocketFamily::kIpv4);
  socket.Bind({kLoopback, 0});
  return socket;
}

UdpSocket BoundToIpv6Loopback() {
  UdpSocket socket;
  socket.Bind({kIpv6Loopback, 0});
  return socket;
}

// Dual-stack sockets on both loopbacks: one socket reaches and hears peers of both families,
// and an IPv4 peer is the IPv4 address, never a mapped IPv6 one that compares unequal.
class UdpDualStackTest : public UdpConnectedTest {
 protected:
  void SetUp() override {
    // A skip in SetUp() keeps the test body from running, so the dual-stack tests can assume that
    // [::1] works.
    if (!HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback: no socket binds to [::1]";
  }
};

TEST_F(UdpDualStackTest, SendsToAndHearsFromPeersOfBothFamilies) {
  UdpSocket socket;  // unbound, as the pools' sockets are
  ASSERT_TRUE(socket.ReachesIpv6());
  UdpSocket ipv4Peer = Ipv4SocketOnLoopback();
  UdpSocket ipv6Peer = BoundToIpv6Loopback();
  for (UdpSocket* peer : {&ipv4Peer, &ipv6Peer, &ipv4Peer}) {
    const Endpoint at = peer->LocalEndpoint();
    SCOPED_TRACE(platform::ToText(at));
    socket.SendTo(at, Bytes("query"));
    const auto arrived =
        ReceiveWithin(*peer, buffer_, (Endpoint{at.address, socket.LocalEndpoint().port}));
    ASSERT_TRUE(arrived.has_value());
    EXPECT_EQ(arrived->source, (Endpoint{at.address, socket.LocalEndpoint().port}));
    peer->SendTo(arrived->source, Bytes("answer"));
    const auto back = ReceiveWithin(socket, buffer_, at);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->source, at);
    EXPECT_EQ(std::string(buffer_.begin(), buffer_.begin() + 6), "answer");
  }
  // Seen by the dual-stack socket, the IPv4 peer is exactly the IPv4 address.
  ipv4Peer.SendTo({kLoopback, socket.LocalEndpoint().port}, Bytes("4"));
  const auto fromIpv4 = ReceiveWithin(socket, buffer_, ipv4Peer.LocalEndpoint());
  ASSERT_TRUE(fromIpv4.has_value());
  EXPECT_EQ(fromIpv4->source.address, platform::IpAddress::Ipv4(0x7f000001));
  EXPECT_TRUE(fromIpv4->source.address.IsIpv4());
  EXPECT_EQ(platform::ToText(fromIpv4->source),
            "127.0.0.1:" + std::to_string(ipv4Peer.LocalEndpoint().port));
}

// Connected to a peer of one family and then of the other, and back, the socket reaches each
// and takes only its current peer's datagrams: the peer before it, and anyone at the
// socket's port in either family, finds a closed port. Unbound, as the pools' sockets are, and
// bound to a port of its own on every address, which it keeps (a socket bound to port 0 is
// given a new one at every new peer, as an unbound one is).
TEST_F(UdpDualStackTest, ConnectedSocketMovesBetweenPeersOfBothFamilies) {
  UdpSocket ipv4Peer = Ipv4SocketOnLoopback();
  UdpSocket ipv6Peer = BoundToIpv6Loopback();
  for (const bool bound : {false, true}) {
    SCOPED_TRACE(bound ? "bound to [::]" : "unbound");
    UdpSocket socket =
        bound ? testsupport::BoundBelowEphemeralPorts(platform::IpAddress::Ipv6Any()) : UdpSocket();
    const std::uint16_t boundPort = socket.LocalEndpoint().port;
    for (UdpSocket* peer : {&ipv4Peer, &ipv6Peer, &ipv4Peer}) {
      UdpSocket& other = peer == &ipv4Peer ? ipv6Peer : ipv4Peer;
      const Endpoint to = peer->LocalEndpoint();
      SCOPED_TRACE(platform::ToText(to));
      socket.Connect(to);
      EXPECT_EQ(socket.Peer(), to);
      const Endpoint local = socket.LocalEndpoint();
      EXPECT_EQ(local.address, to.address) << "the local address that routes to the peer";
      ASSERT_NE(local.port, 0);
      if (bound) {
        EXPECT_EQ(local.port, boundPort) << "a bound port is kept";
      }

      socket.SendTo(to, Bytes("to the peer"));
      const auto arrived = ReceiveWithin(*peer, buffer_, local);
      ASSERT_TRUE(arrived.has_value());
      EXPECT_EQ(arrived->source, local);
      peer->SendTo(local, Bytes("back"));
      const auto back = ReceiveWithin(socket, buffer_, to);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(back->source, to);

      const Endpoint otherFamily{other.LocalEndpoint().address, local.port};
      other.SendTo(otherFamily, Bytes("from the other peer"));
      for (const Endpoint& at : {otherFamily, local}) {
        UdpSocket probe;
        probe.Bind({at.address, 0});
        probe.Connect(at);
        probe.SendTo(at, Bytes("stranger"));
        EXPECT_TRUE(NextSendMeetsARefusal(probe, at)) << at << " answered as an open port";
      }
      EXPECT_FALSE(HasSomethingQueued(socket, 50));
    }
  }
}

TEST_F(UdpDualStackTest, SocketBoundToTheIpv6LoopbackReportsItAndItsPort) {
  UdpSocket socket = BoundToIpv6Loopback();
  const Endpoint local = socket.LocalEndpoint();
  EXPECT_EQ(local.address, kIpv6Loopback);
  EXPECT_FALSE(local.address.IsIpv4());
  ASSERT_NE(local.port, 0);
  EXPECT_EQ(platform::ToText(local), "[::1]:" + std::to_string(local.port));

  // The largest IPv6 UDP payload arrives whole, with its source.
  UdpSocket sender = BoundToIpv6Loopback();
  const std::vector<std::uint8_t> largest(65527, 0x6a);
  std::vector<std::uint8_t> room(70000);
  sender.SendTo(local, largest);
  const auto got = ReceiveWithin(socket, room, sender.LocalEndpoint());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size, largest.size());
  EXPECT_FALSE(got->truncated);
  EXPECT_EQ(got->source, sender.LocalEndpoint());
}

// A socket bound to [::]:P takes what goes to 127.0.0.1:P and to [::1]:P, and a batched receive
// gives each datagram its own sender, in each sender's order.
TEST_F(UdpDualStackTest, SocketOnEveryAddressTakesBothLoopbacksInOneBatch) {
  UdpSocket socket;
  socket.Bind({platform::IpAddress::Ipv6Any(), 0});
  const Endpoint local = socket.LocalEndpoint();
  EXPECT_EQ(local.address, platform::IpAddress::Ipv6Any());
  EXPECT_FALSE(local.address.IsIpv4());
  ASSERT_NE(local.port, 0);

  UdpSocket ipv4Sender = Ipv4SocketOnLoopback();
  UdpSocket ipv6Sender = BoundToIpv6Loopback();
  const Endpoint senders[] = {ipv4Sender.LocalEndpoint(), ipv6Sender.LocalEndpoint()};
  constexpr int kEach = 40;
  for (int i = 0; i < kEach; ++i) {
    ipv4Sender.SendTo({kLoopback, local.port}, Bytes("4 " + std::to_string(i)));
    ipv6Sender.SendTo({kIpv6Loopback, local.port}, Bytes("6 " + std::to_string(i)));
  }
  ASSERT_TRUE(BecomesReadable(socket));

  std::vector<std::uint8_t> rooms(16 * 64);
  std::vector<platform::UdpReceiveSlot> slots(16);
  for (std::size_t i = 0; i < slots.size(); ++i)
    slots[i].buffer = std::span(rooms).subspan(i * 64, 64);
  int next[2] = {0, 0};  // the next number from each sender
  for (int round = 0; round < 50 && next[0] + next[1] < 2 * kEach; ++round) {
    const std::size_t taken = socket.ReceiveBatch(slots);
    for (std::size_t i = 0; i < taken; ++i) {
      const platform::UdpReceived& got = slots[i].received;
      if (got.source != senders[0] && IsStranger(got, senders[1])) continue;
      const std::string payload(slots[i].buffer.begin(),
                                slots[i].buffer.begin() + static_cast<long>(got.size));
      SCOPED_TRACE(payload);
      const int family = payload[0] == '6' ? 1 : 0;
      EXPECT_EQ(slots[i].received.source, senders[family]);
      EXPECT_EQ(slots[i].received.source.address.IsIpv4(), family == 0);
      EXPECT_EQ(payload.substr(2), std::to_string(next[family]));
      ++next[family];
    }
    if (next[0] + next[1] < 2 * kEach) BecomesReadable(socket, 200);
  }
  EXPECT_EQ(next[0], kEach);
  EXPECT_EQ(next[1], kEach);
  EXPECT_EQ(senders[0], (Endpoint{platform::IpAddress::Ipv4(0x7f000001), senders[0].port}));
}

class UdpWaiterTest : public ::testing::Test {
 protected:
  // sockets_ has to be declared before pointers_, which stores the addresses of its elements. The
  // fixture keeps the array in place, so the pointers hold for the whole test.
  std::array<UdpSocket, 3> sockets_ = {BoundToLoopback(), BoundToLoopback(), BoundToLoopback()};
  std::array<UdpSocket*, 3> pointers_ = {&sockets_[0], &sockets_[1], &sockets_[2]};
  UdpSocket sender_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(512);
};

TEST_F(UdpWaiterTest, ReportsWhichSocketsAreReadable) {
  UdpWaiter waiter(pointers_);
  // Bit i stands for sockets_[i]: 0b101 sends to sockets 0 and 2 and expects exactly 5 back from
  // the waiter.
  for (const std::uint32_t targets : {0b010u, 0b101u, 0b111u, 0b001u}) {
    SCOPED_TRACE(targets);
    for (std::size_t i = 0; i < sockets_.size(); ++i) {
      if ((targets >> i & 1u) == 0) continue;
      sender_.SendTo(sockets_[i].LocalEndpoint(), Bytes("w"));
      ASSERT_TRUE(BecomesReadable(sockets_[i]));
    }
    // Waiting takes nothing off the sockets, so three waits in a row give the same mask. The
    // negative and the long timeout must return as well, since something is ready already.
    EXPECT_EQ(waiter.Wait(0), targets);
    EXPECT_EQ(waiter.Wait(-1), targets);
    EXPECT_EQ(waiter.Wait(1000), targets);
    for (std::size_t i = 0; i < sockets_.size(); ++i) {
      if ((targets >> i & 1u) != 0) {
        ASSERT_TRUE(sockets_[i].ReceiveFrom(buffer_).has_value());
      }
    }
    // Confirms that all datagrams were taken, so the next mask is not mixed with leftovers of this
    // one.
    EXPECT_EQ(waiter.Wait(0), 0u);
  }
}

TEST_F(UdpWaiterTest, WakesForADatagramThatArrivesDuringTheWait) {
  UdpWaiter waiter(pointers_);
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sender_.SendTo(sockets_[2].LocalEndpoint(), Bytes("late"));
  });
  // The mask is kept and compared only after join(), so the thread has finished with sender_ and
  // the sockets before the test ends. Five seconds is just an upper limit; the datagram should end
  // the wait after about 50 ms.
  const std::uint32_t mask = waiter.Wait(5000);
  late.join();
  EXPECT_EQ(mask, 0b100u);
}

TEST_F(UdpWaiterTest, TimesOutWithNothingAfterTheTimeGiven) {
  UdpWaiter waiter(pointers_);
  EXPECT_EQ(waiter.Wait(0), 0u);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(waiter.Wait(100), 0u);
  // The bound is 5 ms below the requested 100 to allow for rounding in the timers, while a wait
  // that returns at once is still caught.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(95));
}

// A socket watched only for sending cannot have a pending error read off it: the wait must not
// wake for it again and again, and the error stays for the socket's next send.
TEST(UdpWaiter, ErrorOnASocketWatchedOnlyForSendingWakesNoWait) {
  Endpoint closed;
  {
    UdpSocket gone = BoundToLoopback();
    closed = gone.LocalEndpoint();
  }
  UdpSocket sender;
  sender.Connect(closed);
  sender.SendTo(closed, Bytes("refused"));
  pollfd polled{static_cast<int>(sender.NativeHandle()), 0, 0};
  ASSERT_EQ(::poll(&polled, 1, 2000), 1) << "no port-unreachable report";
  ASSERT_NE(polled.revents & POLLERR, 0);

  UdpSocket* sendOnly[] = {&sender};
  // The first list, of sockets watched for receiving, is empty, and `sender` is only in the list
  // for sending. Being listed does not yet ask for writability: the wait below reports nothing
  // writable until WatchSending switches it on.
  UdpWaiter waiter({}, sendOnly);
  std::vector<std::size_t> ready;
  std::vector<std::size_t> writable;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(waiter.Wait(150, ready, &writable), 0u);
  EXPECT_TRUE(writable.empty());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(140))
      << "woke for an error it does not report";

  // The index refers to the list for sending. With the watch on, the socket is reported as
  // writable despite its error, which gives the owner the chance to make the send that clears it.
  waiter.WatchSending(0, true);
  waiter.Wait(1000, ready, &writable);
  EXPECT_EQ(writable, std::vector<std::size_t>{0});
  const std::vector<std::uint8_t> nothing;
  const std::array<platform::UdpOutgoing, 1> one{{{closed, nothing}}};
  // The retry shows that the send still met the error, so neither of the two waits had consumed
  // it.
  EXPECT_EQ(sender.TrySendBatch(one).retried, 1u) << "the error was taken off the socket";
}

// The relay waits on its whole upstream pool at once, far more than 32 sockets.
TEST(UdpWaiter, TellsWhichOfAThousandSocketsIsReady) {
  std::vector<UdpSocket> sockets;
  for (int i = 0; i < 1030; ++i) sockets.push_back(BoundToLoopback());
  std::vector<UdpSocket*> pointers;
  // The addresses are collected in a second loop, once the vector has its final size. Taking them
  // during push_back would leave dangling pointers whenever the vector grew and moved its
  // elements.
  for (auto& socket : sockets) pointers.push_back(&socket);
  UdpWaiter waiter(pointers);
  std::vector<std::size_t> ready;
  // This form of Wait returns the number of ready sockets and lists their indexes, since a 32-bit
  // mask cannot hold 1030 of them.
  EXPECT_EQ(waiter.Wait(0, ready), 0u);

  UdpSocket sender = BoundToLoopback();
  for (std::size_t i : {7u, 1029u}) sender.SendTo(sockets[i].LocalEndpoint(), Bytes("x"));
  std::set<std::size_t> seen;
  // The two datagrams need not be seen by the same wait. A socket that is not read stays ready and
  // is reported again, so a set gathers the indexes without duplicates. Index 1029 is the last
  // socket and lies well past 32.
  for (int round = 0; round < 100 && seen.size() < 2; ++round) {
    waiter.Wait(100, ready);
    seen.insert(ready.begin(), ready.end());
  }
  EXPECT_EQ(seen, (std::set<std::size_t>{7, 1029}));
  // Still ready until the datagrams are taken; then quiet again.
  EXPECT_EQ(waiter.Wait(0, ready), 2u);
  std::array<std::uint8_t, 4> buffer{};
  for (std::size_t i : {7u, 1029u}) ASSERT_TRUE(sockets[i].ReceiveFrom(buffer));
  EXPECT_EQ(waiter.Wait(0, ready), 0u);
}

}  // namespace
