/*
 * Runs fstrm_capture as a child process and turns the file it writes into plain structs that tests
 * can compare. The constructor starts the tool for a unix socket or a loopback port, and the
 * address and setting text are built from the same stored path and port, so the writer connects
 * where the tool was told to listen. Tests wait for Ready, let the writer stream, then call Stop,
 * which ends the tool before the file is read. Reading copies each field out of protobuf-c's
 * memory, and the summaries shrink a message to a short text whose order can be checked.
 */
#include "DnstapCapture.h"

#include <arpa/inet.h>
#include <fstrm.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include "dnstap.pb-c.h"
#include "support/TcpPeer.h"

namespace taptest {
namespace {

using namespace std::chrono_literals;

const char* const kCapture = "/usr/bin/fstrm_capture";
const char* const kLdns = "/usr/bin/dnstap-ldns";

std::string AddressText(const ProtobufCBinaryData& bytes) {
  char text[INET6_ADDRSTRLEN] = {};
  if (bytes.len == 4) inet_ntop(AF_INET, bytes.data, text, sizeof text);
  if (bytes.len == 16) inet_ntop(AF_INET6, bytes.data, text, sizeof text);
  return text;
}

// The bytes carry a length and no terminator, so the length must be passed on. The result is a
// copy and outlives the unpacked message.
std::string Text(const ProtobufCBinaryData& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data), bytes.len);
}

std::vector<std::uint8_t> Bytes(const ProtobufCBinaryData& bytes) {
  return std::vector<std::uint8_t>(bytes.data, bytes.data + bytes.len);
}

}  // namespace

std::string MissingTools() {
  if (!std::filesystem::exists(kCapture)) return "fstrm_capture is missing (package fstrm-bin)";
  if (!std::filesystem::exists(kLdns)) return "dnstap-ldns is missing (package dnstap-ldns)";
  return {};
}

// A unix capture leaves `port_` at 0. A TCP one settles its port before the arguments are built,
// since the tool and Address() must name the same one; passing a port lets a test choose it
// instead of taking a free one.
Capture::Capture(Kind kind, const std::string& folder, const std::string& name, std::uint16_t port)
    : kind_(kind),
      socketPath_(folder + "/" + name + ".sock"),
      filePath_(folder + "/" + name + ".tap") {
  std::vector<std::string> args = {"-t", tap::kDnstapContentType, "-w", filePath_};
  if (kind == Kind::kUnix) {
    args.insert(args.end(), {"-u", socketPath_});
  } else {
    port_ = port != 0 ? port : testsupport::FreeTcpPort();
    args.insert(args.end(), {"-a", "127.0.0.1", "-p", std::to_string(port_)});
  }
  process_ = std::make_unique<e2e::Process>(args, std::map<std::string, std::string>{},
                                            folder + "/" + name + ".capture", kCapture);
}

// Stop can run twice: once the process has ended, it only reads the file again.
Capture::~Capture() { Stop(); }

bool Capture::Ready() {
  // It writes this once its socket listens and its file is open.
  const auto giveUp = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < giveUp) {
    // A tool that has already exited ends the wait at once instead of using up the five seconds.
    if (!process_ || !process_->Running()) return false;
    if (process_->Stderr().find("opened output file") != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

tap::CollectorAddress Capture::Address() const {
  tap::CollectorAddress address;
  if (kind_ == Kind::kUnix) {
    address.kind = tap::CollectorAddress::Kind::kUnix;
    address.path = socketPath_;
  } else {
    address.kind = tap::CollectorAddress::Kind::kTcp;
    address.endpoint = {platform::IpAddress::Ipv4(0x7f000001), port_};
  }
  return address;
}

std::string Capture::SettingText() const {
  return kind_ == Kind::kUnix ? "unix:" + socketPath_ : "tcp:127.0.0.1:" + std::to_string(port_);
}

std::vector<CapturedMessage> Capture::Stop() {
  if (process_ && process_->Running()) {
    // The signal and the wait come before the read, because the tool completes its file as it
    // closes.
    process_->Signal(SIGINT);
    process_->Wait(5s);
  }
  return std::filesystem::exists(filePath_) ? ReadCaptureFile(filePath_)
                                            : std::vector<CapturedMessage>{};
}

std::string Capture::Stderr() const { return process_ ? process_->Stderr() : std::string(); }

std::vector<std::string> Capture::LdnsLines() const {
  std::vector<std::string> lines;
  // The command goes through a shell: the single quotes keep a path with spaces whole, but the
  // path must not hold a single quote itself. Standard error is merged in, so a complaint from the
  // tool shows up as a line too.
  const std::string command = std::string(kLdns) + " -q -r '" + filePath_ + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return lines;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    lines.push_back(text);
  }
  ::pclose(pipe);
  return lines;
}

std::vector<CapturedMessage> ReadCaptureFile(const std::string& path) {
  std::vector<CapturedMessage> messages;
  fstrm_file_options* fopt = fstrm_file_options_init();
  fstrm_file_options_set_file_path(fopt, path.c_str());
  fstrm_reader* reader = fstrm_file_reader_init(fopt, nullptr);
  fstrm_file_options_destroy(&fopt);
  // A reader that cannot be made gives an empty list, just as a file without messages does.
  if (reader == nullptr) return messages;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  // Any result but success ends the loop, the regular end of the stream and a read error alike;
  // what was read until then is returned.
  while (fstrm_reader_read(reader, &data, &size) == fstrm_res_success) {
    Dnstap__Dnstap* d = dnstap__dnstap__unpack(nullptr, size, data);
    // A frame that does not unpack is skipped, so the list can be shorter than the number of
    // frames.
    if (d == nullptr) continue;
    CapturedMessage m;
    if (d->has_identity) m.identity = Text(d->identity);
    if (d->has_version) m.version = Text(d->version);
    if (d->has_extra) m.extra = Text(d->extra);
    if (d->message != nullptr) {
      const Dnstap__Message& x = *d->message;
      m.type = x.type;
      // Optional fields are read only when their has_ flag is set. Here and for the ports 0 stands
      // for an absent field, while the times stay empty optionals, so an absent time differs from
      // time 0.
      m.protocol = x.has_socket_protocol ? x.socket_protocol : 0;
      if (x.has_query_address) m.queryAddress = AddressText(x.query_address);
      if (x.has_response_address) m.responseAddress = AddressText(x.response_address);
      m.queryPort = x.has_query_port ? x.query_port : 0;
      m.responsePort = x.has_response_port ? x.response_port : 0;
      if (x.has_query_time_sec) m.queryTimeSeconds = x.query_time_sec;
      if (x.has_response_time_sec) m.responseTimeSeconds = x.response_time_sec;
      if (x.has_query_message) m.queryMessage = Bytes(x.query_message);
      if (x.has_response_message) {
        m.responseMessage = Bytes(x.response_message);
        // Tells a response that is present but empty from one that was left out; the vector is
        // empty in both cases.
        m.hasResponseMessage = true;
      }
    }
    // Everything kept has been copied by now. The null allocator must match the one given to
    // unpack.
    dnstap__dnstap__free_unpacked(d, nullptr);
    messages.push_back(std::move(m));
  }
  fstrm_reader_destroy(&reader);
  return messages;
}

std::string Summary(const CapturedMessage& m) {
  switch (m.type) {
    case 5:
      return "CQ";
    case 6: {
      // Takes all that follows "source=", which is 7 characters long: "source=cache-hit" gives "CR
      // cache-hit". Without the mark the result is "CR ?".
      const std::size_t source = m.extra.find("source=");
      return "CR " + (source == std::string::npos ? "?" : m.extra.substr(source + 7));
    }
    case 7:
      // Only protocol 2 reads as tcp; any other value, including the 0 of an absent field, reads
      // as udp.
      return m.protocol == 2 ? "FQ tcp" : "FQ udp";
    case 8:
      return m.protocol == 2 ? "FR tcp" : "FR udp";
    default:
      return "type " + std::to_string(m.type);
  }
}

std::vector<std::string> Summaries(const std::vector<CapturedMessage>& messages) {
  std::vector<std::string> all;
  for (const CapturedMessage& m : messages) all.push_back(Summary(m));
  return all;
}

std::size_t CountOfType(const std::vector<CapturedMessage>& messages, int type) {
  std::size_t count = 0;
  for (const CapturedMessage& m : messages) count += m.type == type ? 1 : 0;
  return count;
}

}  // namespace taptest
