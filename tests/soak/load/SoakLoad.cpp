// The peers and the load of tests/soak.sh: a fake upstream resolver, an answer endpoint that
// accounts for every datagram that reaches it, a paced sender of a mixed load, and a sampler of
// the relay's resident size and open descriptors, all on 127.0.0.1.
//
// It binds its sockets to ports of the system's choosing and prints them on the first line of
// stdout ("upstream PORT answers PORT"); the relay is then started against them, and the line
// "RELAY_PORT RELAY_PID" on stdin starts the run. It ends by itself: the load is bounded by
// --seconds, every wait after it by a few seconds. The last line of stdout is
// "result taken N failed F": the queries the relay took, and how many checks failed.
//
// The load cycles through twenty kinds of datagram, by the sequence number of each:
//   0-9   hit     one of 500 names asked again and again (a miss the first time)
//   10-12 miss    a name never asked before; the upstream answers at once
//   13    delayed a new name; the upstream answers after 200 ms, within the relay's time-out
//   14    silent  a new name; the upstream never answers: an empty datagram after the time-out
//   15    late    a new name; the upstream answers after 1,500 ms, too late: an empty datagram
//                 (or the answer, where the relay's thread was held up past the time-out)
//   16    opcode  opcode 5, never looked up or cached: forwarded and answered every time
//   17    flagged the QR flag set: dropped unseen by the relay
//   18    large   9,000 bytes, longer than any query: dropped unseen
//   19    short   1 byte or 11 bytes, which no upstream can answer: an empty datagram
// The transaction ID of each query is its sequence number modulo 65,536, so that an ID comes
// back only after 65,536 queries, long after the relay's one-second time-out; every answer is
// matched by that ID and its question to one query that may be answered, and takes it.
//
// The kernel counts the datagrams it drops at the relay's listener, but not which they were; the
// relay's counters, asked for with SIGUSR1 at the end (--relay-stderr names the file its standard
// error goes to), say how many of those that reached it were junk, and so how many were queries.
// Linux only.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/DnsMessages.h"
#include "support/LoopbackAddress.h"

namespace {

// The answer every fake upstream of the tests gives: the query with QR and RA set and one
// address record, written without allocating.
using testsupport::kAnswerRecordSize;
using testsupport::WriteAnswer;
// 127.0.0.1, where every socket here is bound and every datagram goes.
using testsupport::LoopbackAddress;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kBatch = 64;
constexpr std::size_t kRoom = 65536;
constexpr int kHitNames = 500;
constexpr auto kDelayed = 200ms;
constexpr auto kLate = 1500ms;
// Answers owed at once that may be on their way in the closed-loop measurement: few enough that
// no receive queue on the way overflows.
constexpr std::int64_t kWindow = 128;
// The relay keeps its cached answers back to back in blocks of 1 MiB and, once the oldest leave,
// takes turns with two of them; its resident size climbs until both were written through once.
// So much of answers kept (with room for each entry's few bytes more) ends that warm-up.
constexpr std::uint64_t kCacheStorageBytes = 5u << 19;  // 2.5 MiB

enum Kind : std::uint8_t {
  Hit,
  Miss,
  Delayed,
  Silent,
  Late,
  Opcode,
  Flagged,
  Large,
  Short,
  kKinds
};
constexpr std::array<const char*, kKinds> kKindNames = {
    "hit", "miss", "delayed", "silent", "late", "opcode", "flagged", "large", "short"};
// The first letter of each kind's names, which the upstream reads and the answer endpoint checks.
constexpr std::array<char, kKinds> kKindLetter = {'h', 'm', 'd', 's', 'l', 'o', 'q', 0, 0};

Kind KindOf(std::uint64_t sequence) {
  const unsigned position = static_cast<unsigned>(sequence % 20);
  if (position < 10) return Hit;
  if (position < 13) return Miss;
  static constexpr std::array<Kind, 7> kRest = {Delayed, Silent, Late, Opcode,
                                                Flagged, Large,  Short};
  return kRest[position - 13];
}
// Whether the relay takes the kind as a query (and so owes one datagram for it).
bool Taken(Kind kind) { return kind != Flagged && kind != Large; }
// Whether an answer is owed at once, without waiting for the time-out.
bool AnsweredAtOnce(Kind kind) { return kind == Hit || kind == Miss || kind == Opcode; }
bool EndsEmpty(Kind kind) { return kind == Silent || kind == Late || kind == Short; }
// Whether an answer is owed for the kind, at once or after the upstream's delay.
bool OwedAnAnswer(Kind kind) { return AnsweredAtOnce(kind) || kind == Delayed; }
// Whether an answer may come for the kind: a late one too, where the relay's thread was held up
// past the time-out and found the upstream's answer before the time-out.
bool MayBeAnswered(Kind kind) { return OwedAnAnswer(kind) || kind == Late; }

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "soak load: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

int BoundSocket(int receiveBuffer) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) Fail("socket");
  sockaddr_in address = LoopbackAddress(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Fail("bind");
  // Forced past rmem_max where allowed (as root), else as large as the system grants.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBuffer, sizeof receiveBuffer) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  return fd;
}

std::uint16_t PortOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

void AppendName(Bytes& out, const std::string& name) {
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out.push_back(static_cast<std::uint8_t>(dot - start));
    out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
               name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  out.push_back(0);
}

Bytes Query(std::uint16_t id, std::uint8_t flags, const std::string& name) {
  Bytes q = {static_cast<std::uint8_t>(id >> 8),
             static_cast<std::uint8_t>(id),
             flags,
             0,
             0,
             1,
             0,
             0,
             0,
             0,
             0,
             0};
  AppendName(q, name);
  q.insert(q.end(), {0, 1, 0, 1});  // A, IN
  return q;
}

// The first label of the question name sent with this sequence number ("h17", "m12345"), empty
// for the kinds sent without a name.
std::string LabelOf(std::uint64_t sequence) {
  const Kind kind = KindOf(sequence);
  if (kind == Large || kind == Short) return {};
  return kKindLetter[kind] + std::to_string(kind == Hit ? sequence % kHitNames : sequence);
}

Bytes DatagramFor(std::uint64_t sequence) {
  const auto id = static_cast<std::uint16_t>(sequence);
  switch (KindOf(sequence)) {
    case Opcode:
      return Query(id, 0x28, LabelOf(sequence) + ".soak.test");  // opcode 5, RD clear
    case Flagged:
      return Query(id, 0x81, LabelOf(sequence) + ".soak.test");
    case Large:
      return Bytes(9000, 0x41);
    case Short:
      return Bytes((sequence / 20) % 2 == 0 ? 1 : 11, 0x07);
    default:
      return Query(id, 0x01, LabelOf(sequence) + ".soak.test");
  }
}

// The first label of the question name, empty when there is none.
std::string_view FirstLabel(const std::uint8_t* datagram, std::size_t size) {
  if (size < 14 || datagram[12] == 0 || datagram[12] > 63 || 13u + datagram[12] > size) return {};
  return {reinterpret_cast<const char*>(datagram + 13), datagram[12]};
}

// The first letter of the question name, 0 when there is none.
char FirstLetter(const std::uint8_t* datagram, std::size_t size) {
  if (size < 14 || datagram[12] == 0 || datagram[12] > 63) return 0;
  return static_cast<char>(datagram[13]);
}

struct Batch {
  explicit Batch(std::size_t room) : bytes(kBatch * room) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      vectors[i] = {bytes.data() + i * room, room};
      messages[i].msg_hdr.msg_name = &sources[i];
      messages[i].msg_hdr.msg_namelen = sizeof sources[i];
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
  }
  int Receive(int fd) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      messages[i].msg_hdr.msg_namelen = sizeof sources[i];
      messages[i].msg_len = 0;
    }
    return ::recvmmsg(fd, messages.data(), kBatch, MSG_DONTWAIT, nullptr);
  }
  std::uint8_t* Data(std::size_t i) { return static_cast<std::uint8_t*>(vectors[i].iov_base); }

  std::vector<std::uint8_t> bytes;
  std::array<mmsghdr, kBatch> messages{};
  std::array<iovec, kBatch> vectors{};
  std::array<sockaddr_in, kBatch> sources{};
};

// Sends datagrams in batches of up to kBatch, waiting (bounded) while the send buffer is full.
void SendAll(int fd, const sockaddr_in& to, std::vector<Bytes>& datagrams) {
  std::array<mmsghdr, kBatch> messages{};
  std::array<iovec, kBatch> vectors{};
  std::size_t done = 0;
  const auto giveUp = Clock::now() + 1s;
  while (done < datagrams.size() && Clock::now() < giveUp) {
    const std::size_t count = std::min(kBatch, datagrams.size() - done);
    for (std::size_t i = 0; i < count; ++i) {
      vectors[i] = {datagrams[done + i].data(), datagrams[done + i].size()};
      messages[i] = {};
      messages[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
      messages[i].msg_hdr.msg_namelen = sizeof to;
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int sent = ::sendmmsg(fd, messages.data(), static_cast<unsigned>(count), 0);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
    } else if (errno == EAGAIN || errno == ENOBUFS || errno == EINTR) {
      pollfd writable{fd, POLLOUT, 0};
      ::poll(&writable, 1, 10);
    } else {
      Fail("sendmmsg");
    }
  }
  if (done < datagrams.size()) Fail("the send buffer stayed full for a second");
}

// The fake upstream: answers by the first letter of the question name, at once, after 200 ms,
// after 1,500 ms, or never.
class Upstream {
 public:
  Upstream() : fd_(BoundSocket(8 << 20)) {}
  std::uint16_t Port() const { return PortOf(fd_); }
  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    stop_ = true;
    thread_.join();
  }
  std::uint64_t Received() const { return received_; }
  std::uint64_t Overflowed() const { return overflowed_; }

 private:
  struct Due {
    Clock::time_point at;
    sockaddr_in to;
    Bytes bytes;
  };

  void Run() {
    Batch in(kRoom);
    std::vector<std::uint8_t> out(kRoom + kAnswerRecordSize);
    while (!stop_) {
      int waitMs = 20;
      for (const auto* queue : {&delayed_, &late_}) {
        if (queue->empty()) continue;
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(queue->front().at - Clock::now());
        waitMs = std::min(waitMs, static_cast<int>(std::max<std::int64_t>(0, left.count())));
      }
      pollfd readable{fd_, POLLIN, 0};
      ::poll(&readable, 1, waitMs);
      for (int turn = 0; turn < 16; ++turn) {
        const int got = in.Receive(fd_);
        if (got <= 0) break;
        for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
          ++received_;
          const std::size_t size = in.messages[i].msg_len;
          const std::uint8_t* query = in.Data(i);
          const char letter = FirstLetter(query, size);
          if (size < 12 || (query[2] & 0x80) != 0 || letter == 's' || letter == 0) continue;
          const std::size_t length = WriteAnswer(query, size, out.data());
          if (letter == 'd' || letter == 'l') {
            auto& queue = letter == 'd' ? delayed_ : late_;
            if (queue.size() >= (1u << 20)) {
              ++overflowed_;
              continue;
            }
            queue.push_back(
                {Clock::now() + (letter == 'd' ? kDelayed : kLate), in.sources[i],
                 Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(length))});
            continue;
          }
          Send(in.sources[i], out.data(), length);
        }
      }
      const auto now = Clock::now();
      for (auto* queue : {&delayed_, &late_}) {
        while (!queue->empty() && queue->front().at <= now) {
          Send(queue->front().to, queue->front().bytes.data(), queue->front().bytes.size());
          queue->pop_front();
        }
      }
    }
  }

  void Send(const sockaddr_in& to, const std::uint8_t* bytes, std::size_t size) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (::sendto(fd_, bytes, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0)
        return;
      if (errno != EAGAIN && errno != ENOBUFS && errno != EINTR) break;
      pollfd writable{fd_, POLLOUT, 0};
      ::poll(&writable, 1, 10);
    }
    ++overflowed_;
  }

  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> overflowed_{0};
  std::deque<Due> delayed_;
  std::deque<Due> late_;
  std::thread thread_;
};

// The queries that may be answered, by transaction ID: their sequence numbers, oldest first; an
// answer takes the one whose question it repeats. Shared by the sender and the answer endpoint,
// under its lock. A query that ended empty stays listed: its question is its own, so no answer
// to another query can take it.
struct Ledger {
  std::mutex lock;
  std::array<std::vector<std::uint64_t>, 65536> listed;
  std::atomic<std::int64_t> owedAtOnce{0};
  std::atomic<std::int64_t> answeredAtOnce{0};
};

// The answer endpoint: every datagram is an answer to a query listed under its ID that repeats
// its question, or an empty datagram; anything else is counted as stray or misnamed. Another
// program may send to its port too (a test of another run on the same machine, sending to a
// port it once had): so the first answer to a listed query names the relay's answer socket, the
// endpoint is connected to it, and a datagram from anyone else, or anything before that answer,
// is counted apart as a stranger's, never as the relay's.
class AnswerEndpoint {
 public:
  explicit AnswerEndpoint(Ledger& ledger) : fd_(BoundSocket(32 << 20)), ledger_(ledger) {}
  std::uint16_t Port() const { return PortOf(fd_); }
  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    stop_ = true;
    thread_.join();
  }

  std::atomic<std::uint64_t> empty{0};
  std::atomic<std::uint64_t> stray{0};     // an ID no query is listed under, or too short for one
  std::atomic<std::uint64_t> misnamed{0};  // the question of none of the queries under its ID
  std::atomic<std::uint64_t> strangers{
      0};  // not from the relay's answer socket, or before it is known
  std::array<std::atomic<std::uint64_t>, kKinds> answered{};
  std::atomic<std::uint64_t> keptBytes{0};  // of the answers the relay caches: misses, delayed

 private:
  void Run() {
    Batch in(kRoom);
    while (!stop_) {
      pollfd readable{fd_, POLLIN, 0};
      ::poll(&readable, 1, 20);
      for (int turn = 0; turn < 64; ++turn) {
        const int got = in.Receive(fd_);
        if (got <= 0) break;
        for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i)
          Account(in.Data(i), in.messages[i].msg_len, in.sources[i]);
      }
    }
  }

  void Account(const std::uint8_t* datagram, std::size_t size, const sockaddr_in& source) {
    if (relay_ && !(source.sin_addr.s_addr == relay_->sin_addr.s_addr &&
                    source.sin_port == relay_->sin_port)) {
      ++strangers;
      return;
    }
    if (!relay_ && size < 2) {
      ++strangers;
      return;
    }
    if (size == 0) {
      ++empty;
      return;
    }
    if (size < 2) {
      ++stray;
      return;
    }
    const std::size_t id = std::size_t{datagram[0]} << 8 | datagram[1];
    const std::string_view label = FirstLabel(datagram, size);
    std::optional<Kind> kind;
    bool listed = false;
    {
      std::lock_guard<std::mutex> held(ledger_.lock);
      std::vector<std::uint64_t>& queries = ledger_.listed[id];
      listed = !queries.empty();
      const auto query = std::find_if(queries.begin(), queries.end(), [&](std::uint64_t sequence) {
        return LabelOf(sequence) == label;
      });
      if (query != queries.end()) {
        kind = KindOf(*query);
        queries.erase(query);
      }
    }
    if (!kind && !relay_) {
      ++strangers;
      return;
    }
    if (!kind) {
      ++(listed ? misnamed : stray);
      return;
    }
    if (!relay_) {
      // Only the relay could know a listed query's ID and question: this is its answer socket.
      relay_ = source;
      ::connect(fd_, reinterpret_cast<const sockaddr*>(&source), sizeof source);
    }
    ++answered[*kind];
    if (*kind == Miss || *kind == Delayed) keptBytes += size;
    if (AnsweredAtOnce(*kind)) ++ledger_.answeredAtOnce;
  }

  int fd_;
  Ledger& ledger_;
  std::optional<sockaddr_in> relay_;  ///< the relay's answer socket, once its first answer came
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Sample {
  double seconds;
  long rssKb;
  long fds;
};

long ResidentKb(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

long OpenDescriptors(int pid) {
  DIR* folder = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (folder == nullptr) return -1;
  long count = 0;
  while (const dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(folder);
  return count;
}

// The socket inodes the process holds.
std::set<std::string> SocketInodes(int pid) {
  std::set<std::string> inodes;
  const std::string folderPath = "/proc/" + std::to_string(pid) + "/fd";
  DIR* folder = ::opendir(folderPath.c_str());
  if (folder == nullptr) return inodes;
  while (const dirent* entry = ::readdir(folder)) {
    char target[128];
    const ssize_t length =
        ::readlink((folderPath + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    const std::string link(target, static_cast<std::size_t>(length));
    if (link.rfind("socket:[", 0) == 0) inodes.insert(link.substr(8, link.size() - 9));
  }
  ::closedir(folder);
  return inodes;
}

// Datagrams the system dropped for a full receive queue, per socket inode and per local port on
// 127.0.0.1, from /proc/net/udp.
struct UdpDrops {
  std::map<std::string, std::uint64_t> byInode;
  std::map<std::uint16_t, std::uint64_t> byPort;
};

UdpDrops ReadUdpDrops() {
  UdpDrops drops;
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string field; fields >> field;) f.push_back(field);
    if (f.size() < 13) continue;
    const std::uint64_t dropped = std::strtoull(f.back().c_str(), nullptr, 10);
    drops.byInode[f[9]] = dropped;
    const std::size_t colon = f[1].find(':');
    if (colon != std::string::npos && f[1].substr(0, colon) == "0100007F")
      drops
          .byPort[static_cast<std::uint16_t>(std::strtoul(f[1].c_str() + colon + 1, nullptr, 16))] =
          dropped;
  }
  return drops;
}

std::string Grouped(std::uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// The relay's counters as it writes them to its standard error when asked with SIGUSR1: one line,
// "Service1: " and name=value pairs.
constexpr std::string_view kCountersLine = "Service1: queries=";

// The complete counter lines in the file at `path`, oldest first.
std::vector<std::string> CounterLines(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  // A line still being written has no line feed yet; getline would give it all the same.
  while (std::getline(file, line) && !file.eof())
    if (line.rfind(kCountersLine, 0) == 0) lines.push_back(line);
  return lines;
}

// The name=value pairs of a counter line.
std::map<std::string, std::uint64_t> CountersIn(const std::string& line) {
  std::map<std::string, std::uint64_t> counters;
  std::istringstream fields(line.substr(line.find(' ') + 1));
  for (std::string field; fields >> field;) {
    const std::size_t equals = field.find('=');
    if (equals != std::string::npos)
      counters[field.substr(0, equals)] = std::strtoull(field.c_str() + equals + 1, nullptr, 10);
  }
  return counters;
}

struct Options {
  double rate = 0;  // datagrams a second; 0: half the measured maximum
  int measureSeconds = 5;
  int seconds = 600;
  int sampleSeconds = 5;
  int warmupSeconds = -1;  // -1: a fifth of the run, at least until the cache is full
  long cacheEntries = 10000;
  long rssMarginKb = 1024;
  double rssMarginShare = 0.02;
  long fdMargin = 2;
  bool judgeResources = true;
  std::string relayStderr;  // where the relay's standard error goes, its counters with it
};

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--no-resource-checks") {
      o.judgeResources = false;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "soak load: %s needs a value\n", name.c_str());
      std::exit(2);
    }
    const char* value = argv[++i];
    if (name == "--rate")
      o.rate = std::strtod(value, nullptr);
    else if (name == "--measure-seconds")
      o.measureSeconds = std::atoi(value);
    else if (name == "--seconds")
      o.seconds = std::atoi(value);
    else if (name == "--sample-seconds")
      o.sampleSeconds = std::max(1, std::atoi(value));
    else if (name == "--warmup-seconds")
      o.warmupSeconds = std::atoi(value);
    else if (name == "--cache-entries")
      o.cacheEntries = std::atol(value);
    else if (name == "--relay-stderr")
      o.relayStderr = value;
    else {
      std::fprintf(stderr, "soak load: unknown option %s\n", name.c_str());
      std::exit(2);
    }
  }
  return o;
}

class Run {
 public:
  Run(Options options, int relayPid, std::uint16_t relayPort, Upstream& upstream,
      AnswerEndpoint& answers, Ledger& ledger)
      : o_(options),
        pid_(relayPid),
        relay_(LoopbackAddress(relayPort)),
        relayPort_(relayPort),
        upstream_(upstream),
        answers_(answers),
        ledger_(ledger),
        client_(BoundSocket(1 << 20)) {
    int sendBuffer = 4 << 20;
    ::setsockopt(client_, SOL_SOCKET, SO_SNDBUFFORCE, &sendBuffer, sizeof sendBuffer);
  }

  int Go() {
    const UdpDrops dropsBefore = ReadUdpDrops();
    listenerDropsBefore_ =
        dropsBefore.byPort.count(relayPort_) ? dropsBefore.byPort.at(relayPort_) : 0;
    double rate = o_.rate;
    if (rate <= 0) {
      const double maximum = MeasureMaximum();
      rate = maximum / 2;
      std::printf(
          "soak: closed-loop maximum %s datagrams/s over %d s (at most %lld answers owed "
          "at once); pacing at half of it\n",
          Grouped(static_cast<std::uint64_t>(maximum)).c_str(), o_.measureSeconds,
          static_cast<long long>(kWindow));
    }
    rate = std::max(rate, 20.0);
    std::printf("soak: pacing %s datagrams/s for %d s, a batch every 2 ms; samples every %d s\n",
                Grouped(static_cast<std::uint64_t>(rate)).c_str(), o_.seconds, o_.sampleSeconds);
    std::fflush(stdout);
    FillCacheStorage();
    Paced(rate);
    WaitForOwed();
    return Report();
  }

 private:
  void SendOne(std::vector<Bytes>& batch) {
    const std::uint64_t sequence = next_++;
    const Kind kind = KindOf(sequence);
    ++sent_[kind];
    // Only answers are matched to their queries: an empty datagram carries no ID, so what ends
    // empty is accounted for in the totals alone, and an answer to it would count as stray.
    if (MayBeAnswered(kind)) {
      const auto id = static_cast<std::uint16_t>(sequence);
      std::lock_guard<std::mutex> held(ledger_.lock);
      std::vector<std::uint64_t>& queries = ledger_.listed[id];
      if (std::any_of(queries.begin(), queries.end(),
                      [](std::uint64_t listed) { return OwedAnAnswer(KindOf(listed)); }))
        ++reusedOwed_;
      queries.push_back(sequence);
    }
    if (AnsweredAtOnce(kind)) ++ledger_.owedAtOnce;
    batch.push_back(DatagramFor(sequence));
  }

  double MeasureMaximum() {
    std::vector<Bytes> batch;
    const std::uint64_t first = next_;
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(o_.measureSeconds);
    while (Clock::now() < end) {
      batch.clear();
      for (int i = 0; i < 8; ++i) SendOne(batch);
      SendAll(client_, relay_, batch);
      while (ledger_.owedAtOnce - ledger_.answeredAtOnce > kWindow && Clock::now() < end)
        std::this_thread::yield();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // What is still owed at once drains before the paced run begins, so that it starts level.
    const auto drained = Clock::now() + 3s;
    while (ledger_.owedAtOnce > ledger_.answeredAtOnce && Clock::now() < drained)
      std::this_thread::sleep_for(1ms);
    return static_cast<double>(next_ - first) / seconds;
  }

  // Misses alone, closed loop, until the relay's cache storage was written through once (or for
  // at most 10 s), so that the resident size is judged past that warm-up even in a short run.
  void FillCacheStorage() {
    std::vector<Bytes> batch;
    const auto giveUp = Clock::now() + 10s;
    while (answers_.keptBytes < kCacheStorageBytes && Clock::now() < giveUp) {
      batch.clear();
      while (batch.size() < 8) {
        if (KindOf(next_) == Miss)
          SendOne(batch);
        else
          ++next_;  // never sent: the sequence numbers of other kinds are left out
      }
      SendAll(client_, relay_, batch);
      while (ledger_.owedAtOnce - ledger_.answeredAtOnce > kWindow && Clock::now() < giveUp)
        std::this_thread::yield();
    }
    const auto drained = Clock::now() + 3s;
    while (ledger_.owedAtOnce > ledger_.answeredAtOnce && Clock::now() < drained)
      std::this_thread::sleep_for(1ms);
    std::printf("soak: the relay's cache storage written through once: %s bytes of answers kept\n",
                Grouped(answers_.keptBytes).c_str());
    std::fflush(stdout);
  }

  void Paced(double rate) {
    std::vector<Bytes> batch;
    const auto tick = 2ms;
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(o_.seconds);
    const std::uint64_t first = next_;
    auto nextSample = start;
    auto nextTick = start;
    // A pacer that fell behind (the machine busy elsewhere) catches up at most this much at once,
    // so that a stall never turns into a flood.
    const auto catchUp = static_cast<std::uint64_t>(rate / 20) + 1;
    for (auto now = start; now < end; now = Clock::now()) {
      if (now >= nextSample) {
        TakeSample(std::chrono::duration<double>(now - start).count());
        nextSample += std::chrono::seconds(o_.sampleSeconds);
      }
      const double elapsed = std::chrono::duration<double>(now - start).count();
      // What was skipped is done with: never owed again, or each skip would double the next.
      const auto due = static_cast<std::uint64_t>(elapsed * rate);
      const std::uint64_t done = next_ - first + skipped_;
      std::uint64_t owed = due > done ? due - done : 0;
      if (owed > catchUp) {
        skipped_ += owed - catchUp;
        owed = catchUp;
      }
      batch.clear();
      for (std::uint64_t i = 0; i < owed; ++i) SendOne(batch);
      if (!batch.empty()) SendAll(client_, relay_, batch);
      nextTick += tick;
      std::this_thread::sleep_until(nextTick);
    }
    pacedSeconds_ = std::chrono::duration<double>(Clock::now() - start).count();
    pacedSent_ = next_ - first;
    TakeSample(pacedSeconds_);
  }

  void TakeSample(double seconds) {
    const Sample s{seconds, ResidentKb(pid_), OpenDescriptors(pid_)};
    samples_.push_back(s);
    std::printf("sample t=%6.1fs rss=%ld kB fds=%ld\n", s.seconds, s.rssKb, s.fds);
    std::fflush(stdout);
    // The cache is full once the relay has kept more answers than it may hold.
    const std::uint64_t kept = answers_.answered[Miss] + answers_.answered[Delayed];
    if (!cacheFullAt_ && kept >= static_cast<std::uint64_t>(o_.cacheEntries + kHitNames) &&
        answers_.keptBytes >= kCacheStorageBytes)
      cacheFullAt_ = seconds;
  }

  std::uint64_t QueriesSent() const {
    std::uint64_t taken = 0;
    for (int k = 0; k < kKinds; ++k)
      if (Taken(static_cast<Kind>(k))) taken += sent_[k];
    return taken;
  }
  std::uint64_t Arrived() const { return Ended() + answers_.stray + answers_.misnamed; }
  // The datagrams at the answer endpoint that end a query: answers matched to one, and empty ones.
  std::uint64_t Ended() const {
    std::uint64_t n = answers_.empty;
    for (const auto& a : answers_.answered) n += a;
    return n;
  }

  void WaitForOwed() {
    // Every query taken ends within the relay's time-out of one second; a second datagram for
    // one would come soon after.
    const auto giveUp = Clock::now() + 10s;
    std::uint64_t lastArrived = Arrived();
    auto quietSince = Clock::now();
    while (Clock::now() < giveUp) {
      std::this_thread::sleep_for(50ms);
      const std::uint64_t arrived = Arrived();
      if (arrived != lastArrived) {
        lastArrived = arrived;
        quietSince = Clock::now();
      }
      if (arrived >= QueriesSent() - ListenerDrops() && Clock::now() - quietSince > 1600ms) break;
    }
  }

  std::uint64_t ListenerDrops() const {
    const UdpDrops now = ReadUdpDrops();
    const std::uint64_t dropped = now.byPort.count(relayPort_) ? now.byPort.at(relayPort_) : 0;
    return dropped - listenerDropsBefore_;
  }

  void Check(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    if (!ok) ++failed_;
  }

  int Report() {
    const Drops drops = MeasureDrops();
    const Tally tally = TallyByKind();
    const Counted counted = SettledCounters(tally.sentAll - drops.listener);
    const std::uint64_t taken = QueriesTaken(drops, counted);
    PrintCounts(drops, tally);
    JudgeCounters(drops, tally, counted, taken);
    JudgeAccounting(drops, tally, taken);
    if (o_.judgeResources) JudgeResources();
    PrintExpectedLog(taken == QueriesSent());
    std::printf("result taken %llu failed %d\n", static_cast<unsigned long long>(taken), failed_);
    std::fflush(stdout);
    return failed_ == 0 ? 0 : 1;
  }

  // The receive-queue drops on the way, as the kernel counts them.
  struct Drops {
    std::uint64_t listener = 0;  // at the relay's listener, before it could take them
    std::uint64_t relay = 0;     // at every socket of the relay
    std::uint64_t answer = 0;    // at the answer endpoint
    std::uint64_t upstream = 0;  // at the upstream
  };
  Drops MeasureDrops() const {
    const UdpDrops drops = ReadUdpDrops();
    Drops d;
    d.listener = ListenerDrops();
    for (const std::string& inode : SocketInodes(pid_))
      if (drops.byInode.count(inode)) d.relay += drops.byInode.at(inode);
    auto dropsAt = [&](std::uint16_t port) {
      return drops.byPort.count(port) ? drops.byPort.at(port) : 0;
    };
    d.answer = dropsAt(answerPort_);
    d.upstream = dropsAt(upstreamPort_);
    return d;
  }

  // What was sent over all kinds, what is owed for it, and what answers came.
  struct Tally {
    std::uint64_t sentAll = 0, owedAnswers = 0, owedEmpty = 0, answered = 0;
  };
  Tally TallyByKind() const {
    Tally t;
    for (int k = 0; k < kKinds; ++k) {
      t.sentAll += sent_[k];
      if (OwedAnAnswer(static_cast<Kind>(k))) t.owedAnswers += sent_[k];
      if (EndsEmpty(static_cast<Kind>(k))) t.owedEmpty += sent_[k];
      t.answered += answers_.answered[k];
    }
    return t;
  }

  // What the relay counted at the listener, from the last counter line it wrote when asked.
  struct Counted {
    bool known = false;
    std::uint64_t queries = 0;     // taken as queries
    std::uint64_t answerFlag = 0;  // dropped for the QR flag: the flagged kind
    std::uint64_t oversized = 0;   // dropped as too long: the large kind (no answer is that long)
    std::uint64_t Seen() const { return queries + answerFlag + oversized; }
  };

  // Asks for the relay's counters and waits, a tick and more, for the line they make.
  Counted AskCounters() const {
    Counted c;
    if (o_.relayStderr.empty()) return c;
    const std::size_t before = CounterLines(o_.relayStderr).size();
    if (::kill(pid_, SIGUSR1) != 0) return c;
    const auto giveUp = Clock::now() + 5s;
    for (std::vector<std::string> lines; Clock::now() < giveUp; std::this_thread::sleep_for(50ms)) {
      lines = CounterLines(o_.relayStderr);
      if (lines.size() <= before) continue;
      const auto counters = CountersIn(lines.back());
      auto value = [&](const char* name) {
        const auto at = counters.find(name);
        return at == counters.end() ? std::optional<std::uint64_t>{} : at->second;
      };
      const auto queries = value("queries"), flag = value("dropped-answer-flag"),
                 oversized = value("dropped-oversized");
      if (!queries || !flag || !oversized) return c;
      return {true, *queries, *flag, *oversized};
    }
    return c;
  }

  // The counters once every datagram that reached the listener (`delivered`) shows in them and
  // every query counted has ended at the answer endpoint, or as they stand after 10 s: the relay
  // goes on counting while it writes them, so a datagram on its way may show only in the next.
  Counted SettledCounters(std::uint64_t delivered) const {
    const auto giveUp = Clock::now() + 10s;
    Counted c = AskCounters();
    while (c.known && (c.Seen() != delivered || Ended() != c.queries) && Clock::now() < giveUp) {
      std::this_thread::sleep_for(500ms);
      c = AskCounters();
    }
    return c;
  }

  // The queries the relay took. The kernel counts the datagrams dropped at the listener but not
  // which they were, and a tenth of the load is junk that no answer is owed for (the flagged and
  // the large kinds); so what reached the listener, less the junk among it by the relay's
  // counters, is what it took. Without the counters, every drop is taken as a query's.
  std::uint64_t QueriesTaken(const Drops& drops, const Counted& counted) const {
    const std::uint64_t delivered = TallyByKind().sentAll - drops.listener;
    const std::uint64_t junkSeen = counted.answerFlag + counted.oversized;
    if (counted.known && junkSeen <= sent_[Flagged] + sent_[Large] && junkSeen <= delivered)
      return delivered - junkSeen;
    return QueriesSent() - std::min(QueriesSent(), drops.listener);
  }

  // The relay's counters against what the kernel delivered to the listener: each datagram
  // counted once, as a query or as the junk it is.
  void JudgeCounters(const Drops& drops, const Tally& tally, const Counted& counted,
                     std::uint64_t taken) {
    if (!counted.known) {
      Check(false, "the relay wrote its counters when asked (SIGUSR1, \"" +
                       std::string(kCountersLine) + "...\" on its standard error" +
                       (o_.relayStderr.empty() ? ", which --relay-stderr names)" : ")"));
      return;
    }
    const std::uint64_t delivered = tally.sentAll - drops.listener;
    Check(counted.Seen() == delivered && counted.queries == taken &&
              counted.answerFlag <= sent_[Flagged] && counted.oversized <= sent_[Large],
          "the relay counted each datagram that reached it once: " + Grouped(delivered) +
              " reached it (" + Grouped(tally.sentAll) + " sent, " + Grouped(drops.listener) +
              " dropped at the listener), counted " + Grouped(counted.queries) + " queries, " +
              Grouped(counted.answerFlag) + " of " + Grouped(sent_[Flagged]) +
              " with the QR flag and " + Grouped(counted.oversized) + " of " +
              Grouped(sent_[Large]) + " too long");
  }

  void PrintCounts(const Drops& drops, const Tally& tally) const {
    std::printf(
        "soak: paced %s datagrams in %.1f s (%s/s)%s; %s datagrams in all, with the "
        "measurement\n",
        Grouped(pacedSent_).c_str(), pacedSeconds_,
        Grouped(static_cast<std::uint64_t>(static_cast<double>(pacedSent_) / pacedSeconds_))
            .c_str(),
        skipped_ ? (", " + Grouped(skipped_) + " skipped while the pacer was held up").c_str() : "",
        Grouped(tally.sentAll).c_str());
    std::printf("soak: sent by kind:");
    for (int k = 0; k < kKinds; ++k)
      std::printf(" %s %s", kKindNames[k], Grouped(sent_[k]).c_str());
    std::printf(
        "\nsoak: answer endpoint: %s answers (%s owed), %s empty datagrams (%s owed), %s "
        "stray, %s with another question than their query's; %s from strangers left "
        "out\n",
        Grouped(tally.answered).c_str(), Grouped(tally.owedAnswers).c_str(),
        Grouped(answers_.empty).c_str(), Grouped(tally.owedEmpty).c_str(),
        Grouped(answers_.stray).c_str(), Grouped(answers_.misnamed).c_str(),
        Grouped(answers_.strangers).c_str());
    std::printf(
        "soak: receive-queue drops: relay listener %s, relay sockets in all %s, answer "
        "endpoint %s, upstream %s; upstream got %s datagrams, could not send %s\n",
        Grouped(drops.listener).c_str(), Grouped(drops.relay).c_str(),
        Grouped(drops.answer).c_str(), Grouped(drops.upstream).c_str(),
        Grouped(upstream_.Received()).c_str(), Grouped(upstream_.Overflowed()).c_str());
  }

  void JudgeAccounting(const Drops& drops, const Tally& tally, std::uint64_t taken) {
    const std::uint64_t arrived = tally.answered + answers_.empty;
    Check(arrived == taken && answers_.stray == 0,
          "nothing lost: " + Grouped(taken) + " queries taken (" + Grouped(QueriesSent()) +
              " sent, " + Grouped(QueriesSent() - taken) + " of the " + Grouped(drops.listener) +
              " datagrams dropped at the listener were queries), " + Grouped(arrived) +
              " datagrams at the answer endpoint, " + Grouped(answers_.stray) +
              " without a query listed under their ID");
    Check(answers_.misnamed == 0, "every answer repeats the question of the query it answers");
    // Where nothing was dropped on the way, each kind ends as it must: a time-out only for the
    // names the upstream leaves unanswered in time and for the short datagrams, and every answer
    // owed has come before its ID is used again. A late answer the relay found before it looked
    // at the clock (its thread held up past the time-out) ends its query as well as a time-out.
    if (drops.listener + drops.relay + drops.answer + drops.upstream + upstream_.Overflowed() ==
        0) {
      const std::uint64_t late = answers_.answered[Late];
      Check(tally.answered == tally.owedAnswers + late && answers_.empty + late == tally.owedEmpty,
            "each kind ended as it must: " + Grouped(tally.answered) + " answers and " +
                Grouped(answers_.empty) + " empty datagrams (" + Grouped(late) +
                " late answers relayed after a hold-up)");
      Check(reusedOwed_ == 0, "no transaction ID came round again while its answer was owed (" +
                                  Grouped(reusedOwed_) + " times)");
    } else {
      std::printf("note the drops above turn answers into empty datagrams; kinds not judged\n");
    }
  }

  // What the activity log must hold after its banner, by the first letter of the names; judged
  // only where the listener dropped nothing.
  void PrintExpectedLog(bool judged) const {
    std::printf("expect-log h %llu m %llu d %llu s %llu l %llu o %llu short %llu judged %d\n",
                static_cast<unsigned long long>(sent_[Hit]),
                static_cast<unsigned long long>(sent_[Miss]),
                static_cast<unsigned long long>(sent_[Delayed]),
                static_cast<unsigned long long>(sent_[Silent]),
                static_cast<unsigned long long>(sent_[Late]),
                static_cast<unsigned long long>(sent_[Opcode]),
                static_cast<unsigned long long>(sent_[Short]), judged ? 1 : 0);
  }

  void JudgeResources() {
    const double warmup = o_.warmupSeconds >= 0 ? o_.warmupSeconds
                                                : std::max(static_cast<double>(o_.seconds) / 5,
                                                           cacheFullAt_.value_or(1e9));
    std::vector<Sample> settled;
    for (const Sample& s : samples_)
      if (s.seconds >= warmup) settled.push_back(s);
    if (settled.size() < 3) {
      Check(false, "resources: fewer than 3 samples after a warm-up of " +
                       std::to_string(static_cast<int>(warmup)) +
                       " s (the cache never filled, or the run is too short)");
      return;
    }
    const Sample& first = settled.front();
    const Sample& last = settled.back();
    long rssMax = 0, fdMax = 0, fdMin = first.fds;
    for (const Sample& s : settled) {
      rssMax = std::max(rssMax, s.rssKb);
      fdMax = std::max(fdMax, s.fds);
      fdMin = std::min(fdMin, s.fds);
    }
    const long margin = std::max(
        o_.rssMarginKb, static_cast<long>(static_cast<double>(first.rssKb) * o_.rssMarginShare));
    char text[400];
    std::snprintf(text, sizeof text,
                  "resident size flat: %ld kB at %.0f s (after the warm-up), %ld kB at %.0f s, "
                  "at most %ld kB between; margin %ld kB",
                  first.rssKb, first.seconds, last.rssKb, last.seconds, rssMax, margin);
    Check(last.rssKb <= first.rssKb + margin && rssMax <= first.rssKb + 2 * margin, text);
    std::snprintf(text, sizeof text,
                  "descriptors flat: %ld at %.0f s, %ld at %.0f s, %ld to %ld between; margin %ld",
                  first.fds, first.seconds, last.fds, last.seconds, fdMin, fdMax, o_.fdMargin);
    Check(std::labs(last.fds - first.fds) <= o_.fdMargin && fdMax - fdMin <= o_.fdMargin, text);
  }

  const Options o_;
  const int pid_;
  const sockaddr_in relay_;
  const std::uint16_t relayPort_;
  Upstream& upstream_;
  AnswerEndpoint& answers_;
  Ledger& ledger_;
  const int client_;

 public:
  std::uint16_t answerPort_ = 0;
  std::uint16_t upstreamPort_ = 0;

 private:
  std::uint64_t next_ = 0;
  std::array<std::uint64_t, kKinds> sent_{};
  std::uint64_t reusedOwed_ = 0;
  std::uint64_t skipped_ = 0;
  std::uint64_t listenerDropsBefore_ = 0;
  std::uint64_t pacedSent_ = 0;
  double pacedSeconds_ = 0;
  std::vector<Sample> samples_;
  std::optional<double> cacheFullAt_;
  int failed_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  auto ledger = std::make_unique<Ledger>();
  Upstream upstream;
  AnswerEndpoint answers(*ledger);
  std::printf("upstream %u answers %u\n", upstream.Port(), answers.Port());
  std::fflush(stdout);

  int relayPid = 0;
  unsigned relayPort = 0;
  if (!(std::cin >> relayPort >> relayPid) || relayPort == 0 || relayPort > 65535 ||
      relayPid <= 0) {
    std::fprintf(stderr, "soak load: expected \"RELAY_PORT RELAY_PID\" on stdin\n");
    return 2;
  }
  upstream.Start();
  answers.Start();
  Run run(options, relayPid, static_cast<std::uint16_t>(relayPort), upstream, answers, *ledger);
  run.answerPort_ = answers.Port();
  run.upstreamPort_ = upstream.Port();
  const int status = run.Go();
  answers.Stop();
  upstream.Stop();
  return status;
}
