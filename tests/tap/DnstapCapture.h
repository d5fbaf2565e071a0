#pragma once
// A real collector for the dnstap tests: Debian's fstrm_capture on a unix socket or on a TCP
// port of loopback, writing what it takes to a file, and the file read back, by libfstrm and
// protobuf-c (every field) and by dnstap-ldns (its one-line form).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/Process.h"
#include "tap/FrameConnection.h"

namespace taptest {

/// Why the dnstap tests cannot run here (fstrm_capture or dnstap-ldns missing); empty when
/// they can.
std::string MissingTools();

/// One message of a captured stream, as protobuf-c reads it.
struct CapturedMessage {
  std::string identity;
  std::string version;
  std::string extra;
  int type = 0;  ///< Message.Type: 5 CLIENT_QUERY, 6 CLIENT_RESPONSE, 7 and 8 the forwarder's
  int protocol = 0;
  std::string queryAddress;     ///< as text
  std::string responseAddress;  ///< as text, empty when left out
  std::uint32_t queryPort = 0;
  std::uint32_t responsePort = 0;
  std::optional<std::uint64_t> queryTimeSeconds;
  std::optional<std::uint64_t> responseTimeSeconds;
  std::vector<std::uint8_t> queryMessage;
  std::vector<std::uint8_t> responseMessage;
  bool hasResponseMessage = false;
};

/// fstrm_capture taking the dnstap content type on a unix socket in `folder`, or on a free TCP
/// port of 127.0.0.1, writing to a file of `folder`. Stop (or the destructor) ends it.
class Capture {
 public:
  enum class Kind { kUnix, kTcp };

  /// Starts the collector; Ready() tells whether it listens. `name` tells its files apart from
  /// another capture's in the same folder; `port`, when not 0, is the TCP port to take.
  Capture(Kind kind, const std::string& folder, const std::string& name, std::uint16_t port = 0);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  /// Whether it listens; waits for that up to five seconds. A failure says what it wrote.
  bool Ready();
  /// Where the writer connects.
  tap::CollectorAddress Address() const;
  /// DnstapSocket's text for it.
  std::string SettingText() const;
  std::uint16_t Port() const { return port_; }

  /// Ends the collector (SIGINT: it closes its file) and returns what the file holds.
  std::vector<CapturedMessage> Stop();
  /// dnstap-ldns -q over the file, one line per message (after Stop).
  std::vector<std::string> LdnsLines() const;
  /// What the collector wrote on standard error.
  std::string Stderr() const;

 private:
  Kind kind_;
  std::string socketPath_;
  std::string filePath_;
  std::uint16_t port_ = 0;
  std::unique_ptr<e2e::Process> process_;
};

/// Reads the frames of a Frame Streams file of dnstap messages.
std::vector<CapturedMessage> ReadCaptureFile(const std::string& path);

/// A message as the tests expect it: "CQ", "CR SOURCE" (its source from `extra`), "FQ udp",
/// "FR tcp" and so on.
std::string Summary(const CapturedMessage& message);
std::vector<std::string> Summaries(const std::vector<CapturedMessage>& messages);

/// The count of messages of `type` in `messages`.
std::size_t CountOfType(const std::vector<CapturedMessage>& messages, int type);

}  // namespace taptest
