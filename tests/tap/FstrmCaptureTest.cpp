// The portable encoder and Frame Streams writer against the real tools: a stream of one message
// of each type to Debian's fstrm_capture (libfstrm's reader) on a free loopback port, and the
// file it writes read back by dnstap-ldns, which must show each message as it was sent.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/Process.h"
#include "support/DnsMessages.h"
#include "support/MetricsPage.h"
#include "support/TcpPeer.h"
#include "support/TempDir.h"
#include "tap/portable/PortableTap.h"

namespace {

using namespace std::chrono_literals;
using tap::DnstapMessage;
using tap::MessageType;
using tap::Moment;
using tap::Transport;

// Fills in only the first four bytes and the last; aggregate initialisation leaves the others
// zero, so V6(3) is 2001:db8::3, the text the expected lines look for.
platform::IpAddress V6(std::uint8_t last) {
  platform::IpAddress::Bytes bytes{0x20, 0x01, 0x0d, 0xb8};
  bytes[15] = last;
  return platform::IpAddress::Ipv6(bytes);
}

// A query for `name`, type A, and the answer to it with one address.
std::vector<std::uint8_t> Query(std::string name, std::uint16_t id) {
  // Starts from a twelve-byte header of zeros, so only the id, the RD flag and the question count
  // need setting; the other counts stay 0.
  std::vector<std::uint8_t> out(12, 0);
  out[0] = static_cast<std::uint8_t>(id >> 8);
  out[1] = static_cast<std::uint8_t>(id);
  out[2] = 0x01;  // RD
  out[5] = 1;     // QDCOUNT
  // Each pass moves one label from the front of the name into the packet behind its length byte:
  // "one.example" becomes 3, "one", 7, "example". When no dot is left the name is set to empty,
  // which ends the loop. Lengths are not checked, so callers must pass labels of 1 to 63
  // characters.
  while (!name.empty()) {
    const std::size_t dot = name.find('.');
    const std::string label = name.substr(0, dot);
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    name = dot == std::string::npos ? "" : name.substr(dot + 1);
  }
  out.insert(out.end(), {0, 0, 1, 0, 1});  // the root, type A, class IN
  return out;
}
// Takes the query by value and turns that copy into the response, so the caller's query stays as
// it was and both share id and question.
std::vector<std::uint8_t> Answer(std::vector<std::uint8_t> query) {
  query[2] = 0x81;
  query[3] = 0x80;
  query[7] = 1;  // ANCOUNT
  // The record can simply be appended because the query ends with its question. Its name is a
  // compression pointer to offset 12, where the question's name starts right after the header; the
  // last four bytes are the address 192.0.2.77.
  query.insert(query.end(), {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0x0e, 0x10, 0, 4, 192, 0, 2, 77});
  return query;
}

// Pairs a message with fragments of its printed form. Each is searched for as a substring, so
// their order does not matter and fields left out are not checked.
struct Expected {
  DnstapMessage message;
  std::vector<std::string> lines;  // what dnstap-ldns -y must show of it
};

TEST(FstrmCapture, DnstapLdnsShowsEveryMessageTypeAsSent) {
  const std::string capturePath = testsupport::ProgramOnPath("fstrm_capture");
  const std::string ldnsPath = testsupport::ProgramOnPath("dnstap-ldns");
  if (capturePath.empty()) GTEST_SKIP() << "fstrm_capture is not installed (Debian's fstrm-bin)";
  if (ldnsPath.empty()) GTEST_SKIP() << "dnstap-ldns is not installed (Debian's dnstap-ldns)";

  const std::vector<std::uint8_t> query1 = Query("one.example", 0x1111);
  const std::vector<std::uint8_t> answer1 = Answer(query1);
  const std::vector<std::uint8_t> query2 = Query("two.example", 0x2222);
  const std::vector<std::uint8_t> answer2 = Answer(query2);
  const platform::Endpoint client{platform::IpAddress::Ipv4(0xc0000201), 40001};
  const platform::Endpoint listener{platform::IpAddress::Ipv4(0xc0000202), 53};
  const platform::Endpoint relaySocket{V6(3), 50003};
  const platform::Endpoint upstream{V6(4), 5353};
  // Seconds since the epoch, then nanoseconds. The tool prints microseconds: 250000000 shows as
  // .250000, and 750000 as .000750, which also checks that leading zeros survive.
  const Moment asked{1700000000, 250000000};
  const Moment answered{1700000001, 750000};
  const std::vector<Expected> expected = {
      {{MessageType::kClientQuery,
        Transport::kUdp,
        client,
        listener,
        asked,
        std::nullopt,
        query1,
        {},
        {}},
       {"type: CLIENT_QUERY", "socket_family: INET", "socket_protocol: UDP",
        "query_address: \"192.0.2.1\"", "response_address: \"192.0.2.2\"", "query_port: 40001",
        "response_port: 53", "query_time: !!timestamp 2023-11-14 22:13:20.250000", "one.example."}},
      {{MessageType::kForwarderQuery,
        Transport::kUdp,
        relaySocket,
        upstream,
        asked,
        std::nullopt,
        query2,
        {},
        {}},
       {"type: FORWARDER_QUERY", "socket_family: INET6", "query_address: \"2001:db8::3\"",
        "response_address: \"2001:db8::4\"", "query_port: 50003", "response_port: 5353",
        "two.example."}},
      {{MessageType::kForwarderResponse,
        Transport::kTcp,
        relaySocket,
        upstream,
        asked,
        answered,
        {},
        answer2,
        {}},
       {"type: FORWARDER_RESPONSE", "socket_protocol: TCP",
        "query_time: !!timestamp 2023-11-14 22:13:20.250000",
        "response_time: !!timestamp 2023-11-14 22:13:21.000750", "two.example.", "192.0.2.77"}},
      {{MessageType::kClientResponse,
        Transport::kUdp,
        client,
        listener,
        asked,
        answered,
        {},
        answer1,
        {}},
       {"type: CLIENT_RESPONSE", "query_address: \"192.0.2.1\"", "response_port: 53",
        "one.example.", "192.0.2.77"}},
  };

  // Declared before the processes that write into it, so it is destroyed after them.
  const testsupport::TempDir folder;
  const std::string file = folder / "tap.fstrm";
  const std::uint16_t port = testsupport::FreeTcpPort();
  ASSERT_NE(port, 0) << "no free TCP port";
  e2e::Process capture(
      {"-t", tap::kDnstapContentType, "-a", "127.0.0.1", "-p", std::to_string(port), "-w", file},
      {}, folder / "capture", capturePath);
  ASSERT_TRUE(capture.Started());

  // Until it listens, each connect is refused at once.
  const tap::CollectorAddress where{
      tap::CollectorAddress::Kind::kTcp, {}, {platform::IpAddress::Ipv4(0x7f000001), port}};
  std::unique_ptr<tap::FrameConnection> connection;
  std::string error;
  // The wait's own result is not used: it also ends early if fstrm_capture exits, and the check on
  // the connection below decides in either case.
  testsupport::WaitUntil(
      [&] {
        // Each attempt overwrites the error, so the failure message shows the last one.
        connection = tap::portable::OpenFrameConnection(where, 3000, error);
        return connection != nullptr || !capture.Running();
      },
      10s);
  ASSERT_NE(connection, nullptr) << "the last error: " << error
                                 << "\nfstrm_capture wrote: " << capture.Stderr();

  const tap::DnstapStream stream{"relay-under-test", "Vellomir test"};
  // The writing order matters: the documents read back are matched to this list by index.
  for (const Expected& e : expected) {
    std::vector<std::uint8_t> frame;
    ASSERT_TRUE(tap::portable::EncodeDnstap(stream, e.message, frame));
    ASSERT_TRUE(connection->Write(frame));
  }
  // Ends the stream and closes the connection before the collector is told to stop, so that the
  // signal does not cut off frames still on their way.
  connection->Finish();
  connection.reset();
  // The file is whole once fstrm_capture has closed it, at its stop.
  ASSERT_TRUE(capture.Signal(SIGTERM));
  ASSERT_EQ(capture.Wait(10s), "exit 0") << capture.Stderr();

  e2e::Process reader({"-y", "-r", file}, {}, folder / "ldns", ldnsPath);
  ASSERT_EQ(reader.Wait(10s), "exit 0") << reader.Stderr();
  const std::string shown = reader.Stdout();
  // One YAML document per message, in the order written, each ended by "---".
  std::vector<std::string> documents;
  // The separator is five characters long, hence the step of 5. For "a\n---\nb\n---\n" it is found
  // at 1 and 7, giving "a" and "b"; the search from 12 then finds nothing. Text after the last
  // separator is not collected.
  for (std::size_t at = 0, end = shown.find("\n---\n"); end != std::string::npos;
       at = end + 5, end = shown.find("\n---\n", at)) {
    documents.push_back(shown.substr(at, end - at));
  }
  // Must be fatal, since the loop below indexes the documents by the position of the expected
  // message.
  ASSERT_EQ(documents.size(), expected.size()) << shown;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NE(documents[i].find("identity: \"relay-under-test\""), std::string::npos)
        << documents[i];
    for (const std::string& line : expected[i].lines) {
      EXPECT_NE(documents[i].find(line), std::string::npos)
          << "message " << i << " does not show \"" << line << "\":\n"
          << documents[i];
    }
  }
}

}  // namespace
