// OpenFrameConnection over libfstrm: a bidirectional fstrm_writer over its unix or TCP writer.

#include <fstrm.h>
#include <pthread.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <string>

#include "tap/FrameConnection.h"

namespace tap {
namespace {

// How many frames one writev takes.
constexpr std::size_t kMostFramesAtOnce = 128;

// libfstrm's writers send with plain sendmsg: a collector that went away would raise SIGPIPE,
// which ends the process. The writer thread blocks it for itself, so that the send fails
// instead; the blocked signal then stays pending on this thread alone, where it does nothing.
void BlockBrokenPipeSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

class FstrmConnection final : public FrameConnection {
 public:
  explicit FstrmConnection(fstrm_writer* writer) : writer_(writer) {}
  ~FstrmConnection() override {
    if (writer_ != nullptr) fstrm_writer_destroy(&writer_);
  }
  FstrmConnection(const FstrmConnection&) = delete;
  FstrmConnection& operator=(const FstrmConnection&) = delete;

  bool Write(std::span<const std::uint8_t> frame) override {
    if (writer_ == nullptr || lost_) return false;
    if (fstrm_writer_write(writer_, frame.data(), frame.size()) == fstrm_res_success) return true;
    lost_ = true;
    return false;
  }

  bool WriteAll(std::span<const std::span<const std::uint8_t>> frames) override {
    if (writer_ == nullptr || lost_) return false;
    std::array<iovec, kMostFramesAtOnce> vectors;
    while (!frames.empty()) {
      const std::size_t count = std::min(frames.size(), vectors.size());
      for (std::size_t i = 0; i < count; ++i) {
        // writev's vectors are read only, as the frames are.
        vectors[i].iov_base = const_cast<std::uint8_t*>(frames[i].data());
        vectors[i].iov_len = frames[i].size();
      }
      if (fstrm_writer_writev(writer_, vectors.data(), static_cast<int>(count)) !=
          fstrm_res_success) {
        lost_ = true;
        return false;
      }
      frames = frames.subspan(count);
    }
    return true;
  }

  void Finish() override {
    if (writer_ == nullptr) return;
    // STOP, then FINISH from the collector; a lost stream is only closed.
    if (!lost_) fstrm_writer_close(writer_);
    fstrm_writer_destroy(&writer_);
    writer_ = nullptr;
  }

 private:
  fstrm_writer* writer_;
  bool lost_ = false;
};

// Owns an options object of libfstrm's until its end of scope.
template <typename T, void (*Destroy)(T**)>
class Options {
 public:
  explicit Options(T* options) : options_(options) {}
  ~Options() {
    if (options_ != nullptr) Destroy(&options_);
  }
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;
  T* get() const { return options_; }

 private:
  T* options_;
};

}  // namespace

std::unique_ptr<FrameConnection> OpenFrameConnection(const CollectorAddress& where,
                                                     int /*timeoutMilliseconds*/,
                                                     std::string& error) {
  // libfstrm's writers wait on the collector without a limit of their own; the one thread that
  // calls this is the dnstap writer, which the relay never waits for.
  BlockBrokenPipeSignal();
  const Options<fstrm_writer_options, fstrm_writer_options_destroy> options(
      fstrm_writer_options_init());
  if (options.get() == nullptr ||
      fstrm_writer_options_add_content_type(options.get(), kDnstapContentType,
                                            sizeof kDnstapContentType - 1) != fstrm_res_success) {
    error = "out of memory";
    return nullptr;
  }
  fstrm_writer* writer = nullptr;
  if (where.kind == CollectorAddress::Kind::kUnix) {
    const Options<fstrm_unix_writer_options, fstrm_unix_writer_options_destroy> unix(
        fstrm_unix_writer_options_init());
    if (unix.get() == nullptr) {
      error = "out of memory";
      return nullptr;
    }
    fstrm_unix_writer_options_set_socket_path(unix.get(), where.path.c_str());
    writer = fstrm_unix_writer_init(unix.get(), options.get());
  } else {
    const Options<fstrm_tcp_writer_options, fstrm_tcp_writer_options_destroy> tcp(
        fstrm_tcp_writer_options_init());
    if (tcp.get() == nullptr) {
      error = "out of memory";
      return nullptr;
    }
    const std::string address = platform::ToText(where.endpoint.address);
    const std::string port = std::to_string(where.endpoint.port);
    fstrm_tcp_writer_options_set_socket_address(tcp.get(), address.c_str());
    fstrm_tcp_writer_options_set_socket_port(tcp.get(), port.c_str());
    writer = fstrm_tcp_writer_init(tcp.get(), options.get());
  }
  if (writer == nullptr) {
    error = "the collector's address is not usable";
    return nullptr;
  }
  if (fstrm_writer_open(writer) != fstrm_res_success) {
    fstrm_writer_destroy(&writer);
    error = "no collector answers there, or it refused the stream";
    return nullptr;
  }
  return std::make_unique<FstrmConnection>(writer);
}

}  // namespace tap
