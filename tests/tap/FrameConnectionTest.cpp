// The portable Frame Streams writer against collectors on loopback that follow a script: one
// that follows the protocol, and hostile ones (silent, garbage, huge lengths, no ACCEPT, the
// wrong content type, one that stops reading or never sends FINISH). Every hostile one must
// give an error or a false, within the time allowed, never a hang.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Tcp.h"
#include "support/Loopback.h"
#include "support/TcpPeer.h"
#include "tap/DnstapMessage.h"
#include "tap/portable/ControlFrame.h"
#include "tap/portable/DeadlineExchange.h"
#include "tap/portable/PortableTap.h"

namespace {

using namespace std::chrono_literals;
using tap::portable::ControlType;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kScriptTime = 10s;  // how long a script waits for the writer at most

tap::portable::Deadline Soon() { return std::chrono::steady_clock::now() + kScriptTime; }

Bytes Be32(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

void Send(platform::TcpSocket& socket, const Bytes& bytes) {
  std::string error;
  ASSERT_TRUE(tap::portable::SendAll(socket, bytes, Soon(), error)) << error;
}

// The next frame from the writer: a data frame's bytes, or a control frame's decoded payload.
struct Frame {
  Bytes data;
  std::optional<tap::portable::ControlFrame> control;
};
std::optional<Frame> ReadFrame(platform::TcpSocket& socket) {
  std::string error;
  std::array<std::uint8_t, 4> length{};
  if (!tap::portable::ReceiveExactly(socket, length, Soon(), error)) return std::nullopt;
  Frame frame;
  std::uint32_t size = tap::portable::ReadBigEndian32(length);
  const bool control = size == 0;
  if (control) {
    if (!tap::portable::ReceiveExactly(socket, length, Soon(), error)) return std::nullopt;
    size = tap::portable::ReadBigEndian32(length);
    if (size > tap::portable::kMaxControlPayload) return std::nullopt;
  }
  if (size > tap::kMaxFrameBytes) return std::nullopt;
  frame.data.resize(size);
  if (!tap::portable::ReceiveExactly(socket, frame.data, Soon(), error)) return std::nullopt;
  if (control) {
    frame.control = tap::portable::DecodeControlPayload(frame.data);
    if (!frame.control) return std::nullopt;
  }
  return frame;
}

// Reads the writer's READY and checks that it offers the dnstap content type.
bool ReadReady(platform::TcpSocket& socket) {
  const std::optional<Frame> ready = ReadFrame(socket);
  return ready && ready->control && ready->control->type == ControlType::kReady &&
         ready->control->contentTypes == std::vector<std::string>{tap::kDnstapContentType};
}

// Reads until the writer closes, or for kScriptTime at most.
void ReadUntilClosed(platform::TcpSocket& socket) {
  std::array<std::uint8_t, 4096> sink{};
  std::string ignored;
  while (tap::portable::ReceiveExactly(socket, std::span(sink).first(1), Soon(), ignored)) {
  }
}

// A collector on 127.0.0.1 that takes one connection and runs `script` on it, on a thread of its
// own; the connection closes when the script returns.
class ScriptedCollector {
 public:
  using Script = std::function<void(platform::TcpSocket&)>;
  explicit ScriptedCollector(Script script)
      : listener_(platform::TcpSocket::Listen({testsupport::kLoopback, 0}, 4)),
        thread_([this, script = std::move(script)] { Run(script); }) {}
  ~ScriptedCollector() {
    released_ = true;
    thread_.join();
  }
  ScriptedCollector(const ScriptedCollector&) = delete;
  ScriptedCollector& operator=(const ScriptedCollector&) = delete;

  tap::CollectorAddress Address() const {
    return {tap::CollectorAddress::Kind::kTcp, {}, listener_.LocalEndpoint()};
  }

 private:
  void Run(const Script& script) {
    const auto end = std::chrono::steady_clock::now() + kScriptTime;
    while (!released_ && std::chrono::steady_clock::now() < end) {
      std::array<platform::TcpWatch, 1> watch{{{&listener_, true, false, false}}};
      platform::WaitForTcp(watch, 20ms);
      if (std::optional<platform::TcpSocket> connection = listener_.Accept()) {
        script(*connection);
        return;
      }
    }
  }

  platform::TcpSocket listener_;
  std::atomic<bool> released_{false};
  std::thread thread_;
};

std::unique_ptr<tap::FrameConnection> Open(const ScriptedCollector& collector, int timeout,
                                           std::string& error) {
  return tap::portable::OpenFrameConnection(collector.Address(), timeout, error);
}

// How long the writer waits for a collector that does not answer in these tests: long enough for
// a loopback handshake on a loaded machine, short enough for a test.
constexpr int kPatience = 2000;

struct HostileCase {
  const char* name;
  ScriptedCollector::Script script;
  const char* error;  // what the error must say
  // The writer's time allowed: short for the collector that says nothing (the wait is the
  // test), else ample, since each of those answers at once and must fail for what it says.
  int timeout = 10000;
};

class HostileCollector : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileCollector, HandshakeFailsWithTheReason) {
  ScriptedCollector collector(GetParam().script);
  std::string error;
  EXPECT_EQ(Open(collector, GetParam().timeout, error), nullptr);
  EXPECT_NE(error.find(GetParam().error), std::string::npos) << "the error: " << error;
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, HostileCollector,
    ::testing::Values(HostileCase{"Silent", ReadUntilClosed, "within the time allowed", 300},
                      HostileCase{"ClosesAfterReady",
                                  [](platform::TcpSocket& s) { EXPECT_TRUE(ReadReady(s)); },
                                  "closed the connection"},
                      HostileCase{"DataFrameForAccept",
                                  [](platform::TcpSocket& s) {
                                    ReadReady(s);
                                    Send(s, Be32(5));
                                    Send(s, Bytes{'h', 'e', 'l', 'l', 'o'});
                                    ReadUntilClosed(s);
                                  },
                                  "a data frame where a control frame was due"},
                      HostileCase{"HugeControlLength",
                                  [](platform::TcpSocket& s) {
                                    ReadReady(s);
                                    Send(s, Be32(0));
                                    Send(s, Be32(0xfffffff0));
                                    ReadUntilClosed(s);
                                  },
                                  "announced a control frame of 4294967280 bytes"},
                      HostileCase{"UnknownControlType",
                                  [](platform::TcpSocket& s) {
                                    ReadReady(s);
                                    Send(s, Be32(0));
                                    Send(s, Be32(4));
                                    Send(s, Be32(9));
                                    ReadUntilClosed(s);
                                  },
                                  "malformed control frame"},
                      HostileCase{"AcceptCut",
                                  [](platform::TcpSocket& s) {
                                    ReadReady(s);
                                    Send(s, Be32(0));
                                    Send(s, Be32(4));
                                    Send(s, Bytes{0, 0});
                                  },
                                  "closed the connection"},
                      HostileCase{"FinishForAccept",
                                  [](platform::TcpSocket& s) {
                                    ReadReady(s);
                                    Send(s, tap::portable::EncodeControlFrame(ControlType::kFinish,
                                                                              ""));
                                    ReadUntilClosed(s);
                                  },
                                  "other than ACCEPT"},
                      HostileCase{"AcceptsAnotherType",
                                  [](platform::TcpSocket& s) {
                                    ReadReady(s);
                                    Send(s, tap::portable::EncodeControlFrame(
                                                ControlType::kAccept, "protobuf:other.Type"));
                                    ReadUntilClosed(s);
                                  },
                                  "does not accept the content type protobuf:dnstap.Dnstap"}),
    [](const ::testing::TestParamInfo<HostileCase>& param) {
      return std::string(param.param.name);
    });

// Answers the handshake (an ACCEPT with no content type, as libfstrm's readers may send) and
// checks START.
void Handshake(platform::TcpSocket& s) {
  ASSERT_TRUE(ReadReady(s));
  Send(s, tap::portable::EncodeControlFrame(ControlType::kAccept, ""));
  const std::optional<Frame> start = ReadFrame(s);
  ASSERT_TRUE(start && start->control);
  EXPECT_EQ(start->control->type, ControlType::kStart);
  EXPECT_EQ(start->control->contentTypes, std::vector<std::string>{tap::kDnstapContentType});
}

TEST(FrameConnectionStream, CollectorReadsEveryFrameThenStopAndAnswersFinish) {
  // Written one by one, then as one batch: more than one send's worth of small frames, the
  // largest frame, an empty one (nothing to send) and a small one after them.
  const std::vector<Bytes> single = {Bytes{1}, Bytes(tap::kMaxFrameBytes, 0x42), Bytes{2, 3, 4}};
  std::vector<Bytes> batch;
  for (std::uint8_t i = 0; i < 40; ++i) batch.emplace_back(3000, i);
  batch.emplace_back(tap::kMaxFrameBytes, 0x43);
  batch.emplace_back();
  batch.emplace_back(Bytes{5});
  std::vector<Bytes> frames = single;
  for (const Bytes& frame : batch) {
    if (!frame.empty()) frames.push_back(frame);
  }
  std::vector<Bytes> received;
  bool stopped = false;
  {
    ScriptedCollector collector([&](platform::TcpSocket& s) {
      Handshake(s);
      while (std::optional<Frame> frame = ReadFrame(s)) {
        if (frame->control) {
          stopped = frame->control->type == ControlType::kStop;
          break;
        }
        received.push_back(frame->data);
      }
      if (stopped) Send(s, tap::portable::EncodeControlFrame(ControlType::kFinish, ""));
      ReadUntilClosed(s);
    });
    std::string error;
    const std::unique_ptr<tap::FrameConnection> connection = Open(collector, 5000, error);
    ASSERT_NE(connection, nullptr) << error;
    for (const Bytes& frame : single) EXPECT_TRUE(connection->Write(frame));
    EXPECT_TRUE(connection->Write({})) << "an empty frame is nothing to send, not a lost collector";
    const std::vector<std::span<const std::uint8_t>> views(batch.begin(), batch.end());
    EXPECT_TRUE(connection->WriteAll(views));
    connection->Finish();
    EXPECT_FALSE(connection->Write(frames[0])) << "a finished stream takes no more frames";
  }  // the collector's script has ended here
  EXPECT_TRUE(stopped) << "no STOP after the frames";
  EXPECT_EQ(received, frames);
}

// Waits until `done` is set, or for kScriptTime at most: a collector that holds its connection
// open and does nothing more.
void HoldUntil(const std::atomic<bool>& done) {
  const auto end = std::chrono::steady_clock::now() + kScriptTime;
  while (!done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
}

TEST(FrameConnectionStream, CollectorThatStopsReadingLosesTheStreamInBoundedTime) {
  std::atomic<bool> done{false};
  ScriptedCollector collector([&](platform::TcpSocket& s) {
    Handshake(s);
    HoldUntil(done);
  });
  std::string error;
  const std::unique_ptr<tap::FrameConnection> connection = Open(collector, kPatience, error);
  ASSERT_NE(connection, nullptr) << error;
  // Far more than the system buffers of both ends hold: a write must fail before the last.
  const Bytes frame(tap::kMaxFrameBytes, 0x17);
  int written = 0;
  while (written < 1000 && connection->Write(frame)) ++written;
  EXPECT_LT(written, 1000) << "every write was taken by a collector that reads nothing";
  EXPECT_FALSE(connection->Write(Bytes{1})) << "a lost stream stays lost";
  connection->Finish();
  done = true;
}

TEST(FrameConnectionStream, FinishWithoutAnAnswerEndsAtTheDeadline) {
  std::atomic<bool> done{false};
  bool stopped = false;
  {
    ScriptedCollector collector([&](platform::TcpSocket& s) {
      Handshake(s);
      const std::optional<Frame> stop = ReadFrame(s);
      stopped = stop && stop->control && stop->control->type == ControlType::kStop;
      HoldUntil(done);  // no FINISH
    });
    std::string error;
    const std::unique_ptr<tap::FrameConnection> connection = Open(collector, kPatience, error);
    ASSERT_NE(connection, nullptr) << error;
    connection->Finish();  // returns once its wait for FINISH has ended
    done = true;
  }
  EXPECT_TRUE(stopped) << "Finish sent no STOP";
}

TEST(FrameConnectionOpen, UnixSocketIsRefusedByThisBuild) {
  std::string error;
  const tap::CollectorAddress where{tap::CollectorAddress::Kind::kUnix, "/tmp/dnstap.sock", {}};
  EXPECT_EQ(tap::portable::OpenFrameConnection(where, 300, error), nullptr);
  EXPECT_NE(error.find("unix socket"), std::string::npos) << "the error: " << error;
}

TEST(FrameConnectionOpen, RefusedConnect) {
  const testsupport::RefusingTcpPort refusing;
  ASSERT_TRUE(refusing.Bound());
  std::string error;
  const tap::CollectorAddress where{
      tap::CollectorAddress::Kind::kTcp, {}, {testsupport::kLoopback, refusing.Port()}};
  EXPECT_EQ(tap::portable::OpenFrameConnection(where, kPatience, error), nullptr);
  EXPECT_NE(error.find("Socket-Fehler"), std::string::npos) << "the error: " << error;
  EXPECT_EQ(error.find('\r'), std::string::npos) << "the error is one line: " << error;
}

}  // namespace
