// The upstream that bench/compare.sh puts behind Vellomir and the servers it is compared with:
// one thread per loopback socket, datagrams taken and sent in batches (recvmmsg, sendmmsg), so
// that it stays far from being what limits a run.
//
//   vellomir_bench_upstream              answers every query at once with one A record
//   vellomir_bench_upstream --hold-ms N  the same, each answer sent N ms after its query came
//   vellomir_bench_upstream --reflect    sends every datagram back as it came, with QR set: the
//                                        most a loopback round trip allows, the bench's ceiling
//   ... --threads N                      N threads, each with a socket of its own on the one
//                                        port (SO_REUSEPORT: the kernel spreads the askers by
//                                        their addresses and ports); 1 unless given
//
// It binds 127.0.0.1 on a port of the system's choosing and prints that port alone on the first
// line of stdout. SIGUSR1 prints a line of counters (all threads' added up); SIGTERM or SIGINT
// prints it and ends. Linux only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kBatch = 64;
constexpr std::size_t kDatagram = 65536;
// A question name is at most 255 bytes, so every answer built here fits.
constexpr std::size_t kAnswerRoom = 12 + 255 + 4 + 16;
// Enough for 20 ms of holding at well over a million queries a second.
constexpr std::size_t kHeldCapacity = std::size_t{1} << 15;
// A flood must not hold up answers that are due: after this many batches taken, send first.
constexpr int kBatchesPerTurn = 16;
// How long a worker waits at most before it looks whether it is to stop.
constexpr std::int64_t kStopCheckNs = 50'000'000;
constexpr long kMaxThreads = 64;

std::atomic<bool> stopRequested{false};

std::int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "vellomir_bench_upstream: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

struct Counters {
  std::uint64_t received = 0;
  std::uint64_t answered = 0;
  std::uint64_t malformed = 0;   // answered with FORMERR
  std::uint64_t ignored = 0;     // shorter than a header, or already an answer
  std::uint64_t overflowed = 0;  // the hold queue was full: never seen in a sound run
  std::int64_t lateMaxNs = 0;    // how far past its deadline a held answer went out
  std::int64_t lateSumNs = 0;
  std::uint64_t held = 0;
};

/// A worker's counters as the thread that reports reads them: each worker alone writes its own.
struct PublishedCounters {
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> answered{0};
  std::atomic<std::uint64_t> malformed{0};
  std::atomic<std::uint64_t> ignored{0};
  std::atomic<std::uint64_t> overflowed{0};
  std::atomic<std::int64_t> lateMaxNs{0};
  std::atomic<std::int64_t> lateSumNs{0};
  std::atomic<std::uint64_t> held{0};

  void Publish(const Counters& c) {
    received.store(c.received, std::memory_order_relaxed);
    answered.store(c.answered, std::memory_order_relaxed);
    malformed.store(c.malformed, std::memory_order_relaxed);
    ignored.store(c.ignored, std::memory_order_relaxed);
    overflowed.store(c.overflowed, std::memory_order_relaxed);
    lateMaxNs.store(c.lateMaxNs, std::memory_order_relaxed);
    lateSumNs.store(c.lateSumNs, std::memory_order_relaxed);
    held.store(c.held, std::memory_order_relaxed);
  }

  void AddTo(Counters& c) const {
    c.received += received.load(std::memory_order_relaxed);
    c.answered += answered.load(std::memory_order_relaxed);
    c.malformed += malformed.load(std::memory_order_relaxed);
    c.ignored += ignored.load(std::memory_order_relaxed);
    c.overflowed += overflowed.load(std::memory_order_relaxed);
    c.lateMaxNs = std::max(c.lateMaxNs, lateMaxNs.load(std::memory_order_relaxed));
    c.lateSumNs += lateSumNs.load(std::memory_order_relaxed);
    c.held += held.load(std::memory_order_relaxed);
  }
};

void Report(const Counters& c) {
  std::printf(
      "received %llu answered %llu malformed %llu ignored %llu overflowed %llu late_max_us %.1f "
      "late_mean_us %.1f\n",
      static_cast<unsigned long long>(c.received), static_cast<unsigned long long>(c.answered),
      static_cast<unsigned long long>(c.malformed), static_cast<unsigned long long>(c.ignored),
      static_cast<unsigned long long>(c.overflowed), static_cast<double>(c.lateMaxNs) / 1e3,
      c.held ? static_cast<double>(c.lateSumNs) / static_cast<double>(c.held) / 1e3 : 0.0);
  std::fflush(stdout);
}

/// Writes the answer to `query` into `out` and returns its size: the question echoed with one
/// A record for it, or a bare FORMERR header when the question cannot be read. The ID is kept, so
/// the asker (or the relay, with its own ID) can match it.
std::size_t BuildAnswer(const std::uint8_t* query, std::size_t size, std::uint8_t* out) {
  out[0] = query[0];
  out[1] = query[1];
  out[2] = static_cast<std::uint8_t>(0x80 | (query[2] & 0x79));  // QR, the opcode and RD kept
  out[3] = 0x80;                                                 // RA, NOERROR
  std::memset(out + 4, 0, 8);
  std::size_t end = 12;
  const bool oneQuestion = query[4] == 0 && query[5] == 1;
  bool readable = oneQuestion;
  while (readable) {
    if (end >= size) {
      readable = false;
      break;
    }
    const std::uint8_t length = query[end];
    if (length == 0) {
      ++end;
      break;
    }
    // No compression in a question, and no name over 255 bytes.
    if (length > 63 || end + 1 + length - 12 > 255) readable = false;
    end += 1 + std::size_t{length};
  }
  if (!readable || end + 4 > size) {
    out[3] = 0x81;
    return 12;
  }
  end += 4;
  out[5] = 1;  // QDCOUNT
  out[7] = 1;  // ANCOUNT
  std::memcpy(out + 12, query + 12, end - 12);
  static constexpr std::array<std::uint8_t, 16> kRecord{0xC0, 0x0C,  // the question's name
                                                        0x00, 0x01, 0x00, 0x01,         // A, IN
                                                        0x00, 0x00, 0x01, 0x2C,         // TTL 300
                                                        0x00, 0x04, 192,  0,    2, 1};  // 192.0.2.1
  std::memcpy(out + end, kRecord.data(), kRecord.size());
  return end + kRecord.size();
}

struct Held {
  std::int64_t dueNs;
  sockaddr_in to;
  std::uint16_t size;
  std::uint8_t bytes[kAnswerRoom];
};

class Upstream {
 public:
  Upstream(int fd, bool reflect, std::int64_t holdNs, PublishedCounters& published)
      : fd_(fd),
        reflect_(reflect),
        holdNs_(holdNs),
        in_(kBatch * kDatagram),
        out_(kBatch * kAnswerRoom),
        held_(holdNs > 0 ? kHeldCapacity : 0),
        published_(published) {}

  void Run() {
    while (!stopRequested.load(std::memory_order_relaxed)) {
      std::int64_t left = kStopCheckNs;
      if (heldCount_ > 0) {
        left = std::clamp<std::int64_t>(held_[heldFirst_].dueNs - NowNs(), 0, kStopCheckNs);
      }
      const timespec wait{static_cast<time_t>(left / 1'000'000'000),
                          static_cast<long>(left % 1'000'000'000)};
      pollfd readable{fd_, POLLIN, 0};
      const int ready = ppoll(&readable, 1, &wait, nullptr);
      if (ready < 0 && errno != EINTR) Fail("ppoll");
      if (ready > 0) {
        for (int turn = 0; turn < kBatchesPerTurn && TakeBatch(); ++turn) {
        }
      }
      SendDue();
      published_.Publish(counters_);
    }
  }

 private:
  /// Takes up to one batch of datagrams and answers them (or holds the answers); false when the
  /// socket had nothing more.
  bool TakeBatch() {
    std::array<mmsghdr, kBatch> messages{};
    std::array<iovec, kBatch> vectors{};
    std::array<sockaddr_in, kBatch> sources{};
    for (std::size_t i = 0; i < kBatch; ++i) {
      vectors[i] = {in_.data() + i * kDatagram, kDatagram};
      messages[i].msg_hdr.msg_name = &sources[i];
      messages[i].msg_hdr.msg_namelen = sizeof sources[i];
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int got = recvmmsg(fd_, messages.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) return false;  // EWOULDBLOCK is EAGAIN on Linux
      Fail("recvmmsg");
    }
    const std::int64_t dueNs = NowNs() + holdNs_;
    std::array<mmsghdr, kBatch> replies{};
    std::array<iovec, kBatch> replyVectors{};
    std::size_t replyCount = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
      ++counters_.received;
      std::uint8_t* datagram = in_.data() + i * kDatagram;
      const std::size_t size = messages[i].msg_len;
      // Too short to be a query, or an answer already: answering it could start a loop.
      if (size < 12 || (datagram[2] & 0x80) != 0) {
        ++counters_.ignored;
        continue;
      }
      if (reflect_) {
        datagram[2] |= 0x80;
        replyVectors[replyCount] = {datagram, size};
      } else if (holdNs_ > 0) {
        Hold(datagram, size, sources[i], dueNs);
        continue;
      } else {
        std::uint8_t* answer = out_.data() + replyCount * kAnswerRoom;
        const std::size_t answerSize = BuildAnswer(datagram, size, answer);
        if (answerSize == 12) ++counters_.malformed;
        replyVectors[replyCount] = {answer, answerSize};
      }
      replies[replyCount].msg_hdr.msg_name = &sources[i];
      replies[replyCount].msg_hdr.msg_namelen = sizeof sources[i];
      replies[replyCount].msg_hdr.msg_iov = &replyVectors[replyCount];
      replies[replyCount].msg_hdr.msg_iovlen = 1;
      ++replyCount;
    }
    SendAll(replies.data(), replyCount);
    return static_cast<std::size_t>(got) == kBatch;
  }

  void Hold(const std::uint8_t* datagram, std::size_t size, const sockaddr_in& from,
            std::int64_t dueNs) {
    if (heldCount_ == held_.size()) {
      ++counters_.overflowed;
      return;
    }
    // Every answer is held equally long, so arrival order is deadline order and a ring is the
    // whole deadline queue.
    Held& slot = held_[(heldFirst_ + heldCount_) % held_.size()];
    slot.dueNs = dueNs;
    slot.to = from;
    slot.size = static_cast<std::uint16_t>(BuildAnswer(datagram, size, slot.bytes));
    if (slot.size == 12) ++counters_.malformed;
    ++heldCount_;
  }

  /// Sends every held answer whose deadline has come, a batch at a time.
  void SendDue() {
    while (heldCount_ > 0) {
      const std::int64_t now = NowNs();
      std::array<mmsghdr, kBatch> replies{};
      std::array<iovec, kBatch> vectors{};
      std::size_t count = 0;
      while (count < kBatch && count < heldCount_) {
        Held& slot = held_[(heldFirst_ + count) % held_.size()];
        if (slot.dueNs > now) break;
        const std::int64_t late = now - slot.dueNs;
        counters_.lateMaxNs = late > counters_.lateMaxNs ? late : counters_.lateMaxNs;
        counters_.lateSumNs += late;
        ++counters_.held;
        vectors[count] = {slot.bytes, slot.size};
        replies[count].msg_hdr.msg_name = &slot.to;
        replies[count].msg_hdr.msg_namelen = sizeof slot.to;
        replies[count].msg_hdr.msg_iov = &vectors[count];
        replies[count].msg_hdr.msg_iovlen = 1;
        ++count;
      }
      if (count == 0) return;
      SendAll(replies.data(), count);
      heldFirst_ = (heldFirst_ + count) % held_.size();
      heldCount_ -= count;
    }
  }

  void SendAll(mmsghdr* replies, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
      const int sent = sendmmsg(fd_, replies + done, static_cast<unsigned>(count - done), 0);
      if (sent < 0) {
        if (errno == EINTR) continue;
        // A peer gone away (ICMP port unreachable on loopback) costs that one answer only.
        if (errno == ECONNREFUSED) {
          ++done;
          continue;
        }
        Fail("sendmmsg");
      }
      done += static_cast<std::size_t>(sent);
      counters_.answered += static_cast<std::uint64_t>(sent);
    }
  }

  int fd_;
  bool reflect_;
  std::int64_t holdNs_;
  std::vector<std::uint8_t> in_;
  std::vector<std::uint8_t> out_;
  std::vector<Held> held_;
  std::size_t heldFirst_ = 0;
  std::size_t heldCount_ = 0;
  Counters counters_;
  PublishedCounters& published_;
};

void SetBuffer(int fd, int forced, int plain, int bytes) {
  // As root the system's ceiling (net.core.rmem_max) can be passed; otherwise take what it allows.
  if (setsockopt(fd, SOL_SOCKET, forced, &bytes, sizeof bytes) != 0) {
    setsockopt(fd, SOL_SOCKET, plain, &bytes, sizeof bytes);
  }
}

/// A socket on 127.0.0.1:port (port 0: one of the system's choosing), sharing its port with
/// the others of this process where `shared`.
int OpenSocket(std::uint16_t port, bool shared) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket");
  const int on = 1;
  if (shared && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    Fail("SO_REUSEPORT");
  }
  SetBuffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, 8 << 20);
  SetBuffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, 8 << 20);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Fail("bind");
  return fd;
}

std::uint16_t PortOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) Fail("getsockname");
  return ntohs(address.sin_port);
}

[[noreturn]] void Usage() {
  std::fprintf(stderr, "usage: vellomir_bench_upstream [--hold-ms N | --reflect] [--threads N]\n");
  std::exit(2);
}

long Number(const char* text, long most) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > most) Usage();
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  bool reflect = false;
  long holdMs = 0;
  long threads = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--reflect") {
      reflect = true;
    } else if (arg == "--hold-ms" && i + 1 < argc) {
      holdMs = Number(argv[++i], 10'000);
    } else if (arg == "--threads" && i + 1 < argc) {
      threads = Number(argv[++i], kMaxThreads);
      if (threads == 0) Usage();
    } else {
      Usage();
    }
  }
  if (reflect && holdMs > 0) Usage();

  // The signals are taken by this thread alone, waiting for them; the workers never see one.
  sigset_t handled;
  sigemptyset(&handled);
  for (int sig : {SIGTERM, SIGINT, SIGUSR1}) sigaddset(&handled, sig);
  if (pthread_sigmask(SIG_BLOCK, &handled, nullptr) != 0) Fail("pthread_sigmask");

  // Deadlines of a few milliseconds should be met to the microsecond, not to the default 50 us
  // slack. Threads started later inherit it.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

  const bool shared = threads > 1;
  std::vector<int> sockets{OpenSocket(0, shared)};
  const std::uint16_t port = PortOf(sockets.front());
  while (sockets.size() < static_cast<std::size_t>(threads)) {
    sockets.push_back(OpenSocket(port, shared));
  }
  std::printf("%u\n", static_cast<unsigned>(port));
  std::fflush(stdout);

  std::vector<std::unique_ptr<PublishedCounters>> published;
  std::vector<std::thread> workers;
  for (const int fd : sockets) {
    published.push_back(std::make_unique<PublishedCounters>());
    workers.emplace_back([fd, reflect, holdMs, &counters = *published.back()] {
      Upstream upstream(fd, reflect, std::int64_t{holdMs} * 1'000'000, counters);
      upstream.Run();
    });
  }
  const auto report = [&published] {
    Counters total;
    for (const auto& counters : published) counters->AddTo(total);
    Report(total);
  };
  for (;;) {
    int sig = 0;
    if (sigwait(&handled, &sig) != 0) Fail("sigwait");
    if (sig != SIGUSR1) break;
    report();
  }
  stopRequested.store(true, std::memory_order_relaxed);
  for (auto& worker : workers) worker.join();
  report();
  return 0;
}
