// A closed-loop DNS load generator for loopback, for bench/compare.sh: several threads, each
// with sockets of its own, keep a fixed number of queries outstanding in all for a fixed time,
// sending with sendmmsg and receiving with recvmmsg, and print one line of figures.
//
//   vellomir_bench_loadgen --server 127.0.0.1:PORT (--names FILE | --distinct PREFIX |
//                          --repeat N) [--threads N] [--sockets-per-thread M]
//                          [--outstanding Q] [--seconds S] [--timeout-ms T]
//                          [--answer-port P] [--one-pass] [--zone ZONE]
//
//   --names FILE     the names of FILE, one a line (a name and an optional type, as dnsperf
//                    reads them), asked over and over
//   --distinct P     names never asked before: P0.ZONE, P1.ZONE, ... (misses)
//   --repeat N       a set of N names, rep0.ZONE to rep(N-1).ZONE, asked over and over (hits)
//   --one-pass       every name of the set (--names, --repeat) asked once, then the run ends:
//                    a cache's warm-up
//   --answer-port P  the answers come to 127.0.0.1:P, not to the sockets that sent (Vellomir
//                    sends every answer to its answer endpoint): one receiver per thread binds
//                    it with SO_REUSEPORT
//   defaults: 1 thread, 8 sockets per thread, 100 outstanding, 10 s, time-out 1000 ms,
//             ZONE bench.example
//
// Each outstanding query has a place (a slot) of its own, whose number is the query's DNS ID,
// so at most 65,536 can be outstanding. An answer is matched by its ID and its question: the
// slot's query in flight must have asked that name and type, so an answer late for a query
// whose slot has moved on to another name is told apart. A query unanswered after the time-out
// counts as lost and its slot asks the next name.
//
// The line printed:
//   qps=... sent=... answered=... lost=... late=... unmatched=... send_errors=...
//   mean_us=... p50_us=... p99_us=... seconds=... cpu_s=... threads=... sockets=...
//   outstanding=...
// qps counts the answers that came within the S seconds; answered also those that came while
// the last queries were awaited after it. late: answers under one of the run's IDs to a
// question the run asks, but to no query in flight (answered already, past its time-out, or its
// slot has moved on); unmatched: any other datagram. The latencies are over the answered
// queries. cpu_s is the generator's own processor time, for telling whether it was what
// limited the run.
//
// Only loopback: the server must be on 127.0.0.0/8. It pins nothing itself (taskset does).
// Linux only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kBatch = 64;
constexpr std::size_t kAnswerRoom = 2048;
// Header, a name of at most 255 bytes, type and class.
constexpr std::size_t kQueryRoom = 12 + 255 + 4;
// A slot's query and, behind it, its size in two bytes.
constexpr std::size_t kSlotRoom = kQueryRoom + 2;
constexpr std::size_t kMaxSlots = 65536;
constexpr long kMaxThreads = 64;
constexpr long kMaxSocketsPerThread = 256;
constexpr std::size_t kMaxNames = 10'000'000;
// After this many batches taken from one socket, the others get their turn.
constexpr int kBatchesPerTurn = 8;
// How often an owner looks for queries past their time-out, and the longest wait: a query counts
// as lost within this long after its time-out, or a quarter of the time-out where that is
// shorter (a millisecond at least, what epoll_wait can wait).
constexpr std::int64_t kScanNs = 5'000'000;
constexpr std::int64_t kShortestScanNs = 1'000'000;
constexpr std::uint64_t kNoName = ~std::uint64_t{0};

std::int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "vellomir_bench_loadgen: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

[[noreturn]] void Refuse(const std::string& why) {
  std::fprintf(stderr, "vellomir_bench_loadgen: %s\n", why.c_str());
  std::exit(2);
}

std::uint8_t Lower(std::uint8_t c) {
  return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c + ('a' - 'A')) : c;
}

/// Appends `text` (a dotted name, its final dot optional) to `wire` in DNS form; false when a
/// label is empty or longer than 63 bytes, or the name longer than 255.
bool AppendWireName(std::string_view text, std::vector<std::uint8_t>& wire) {
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  const std::size_t start = wire.size();
  while (!text.empty()) {
    const std::size_t dot = text.find('.');
    const std::string_view label = text.substr(0, dot);
    if (label.empty() || label.size() > 63) return false;
    wire.push_back(static_cast<std::uint8_t>(label.size()));
    wire.insert(wire.end(), label.begin(), label.end());
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    if (dot != std::string_view::npos && text.empty()) return false;
  }
  wire.push_back(0);
  return wire.size() - start <= 255;
}

std::uint16_t TypeCode(std::string_view type) {
  static constexpr std::array<std::pair<std::string_view, std::uint16_t>, 10> kTypes{{
      {"A", 1},
      {"NS", 2},
      {"CNAME", 5},
      {"SOA", 6},
      {"PTR", 12},
      {"MX", 15},
      {"TXT", 16},
      {"AAAA", 28},
      {"SRV", 33},
      {"ANY", 255},
  }};
  for (const auto& [name, code] : kTypes) {
    if (name == type) return code;
  }
  return 0;
}

/// The names a run asks, by index: a list read or made up front, or distinct names made as
/// they are asked.
class NameSet {
 public:
  static NameSet Distinct(const std::string& prefix, const std::string& zone) {
    NameSet set;
    // The first label is the prefix and the index, which is written as it is asked; the rest,
    // the zone, is the same for every name. The longest index, 20 digits, must fit too.
    std::vector<std::uint8_t> wire;
    if (prefix.find('.') != std::string::npos ||
        !AppendWireName(prefix + "18446744073709551615." + zone, wire)) {
      Refuse("--distinct " + prefix + " with --zone " + zone +
             " makes no valid name (the prefix is the start of one label)");
    }
    set.prefix_ = prefix;
    AppendWireName(zone, set.zone_);
    return set;
  }

  static NameSet Repeat(std::size_t count, const std::string& zone) {
    NameSet set;
    for (std::size_t i = 0; i < count; ++i) {
      set.Add("rep" + std::to_string(i) + "." + zone, 1, "--zone " + zone);
    }
    set.Seal();
    return set;
  }

  static NameSet FromFile(const std::string& path) {
    std::ifstream file(path);
    if (!file) Refuse("cannot read --names " + path);
    NameSet set;
    std::string line;
    std::size_t number = 0;
    while (std::getline(file, line)) {
      ++number;
      const std::string where = path + " line " + std::to_string(number);
      const std::size_t start = line.find_first_not_of(" \t\r");
      if (start == std::string::npos || line[start] == '#') continue;
      const std::size_t end = line.find_first_of(" \t\r", start);
      const std::string name = line.substr(start, end - start);
      std::uint16_t type = 1;
      const std::size_t typeStart =
          end == std::string::npos ? std::string::npos : line.find_first_not_of(" \t\r", end);
      if (typeStart != std::string::npos) {
        const std::size_t typeEnd = line.find_first_of(" \t\r", typeStart);
        type = TypeCode(std::string_view(line).substr(typeStart, typeEnd - typeStart));
        if (type == 0) Refuse(where + ": a type this generator does not know");
      }
      if (set.offsets_.size() == kMaxNames) Refuse(path + " holds more names than it takes");
      set.Add(name, type, where);
    }
    if (set.offsets_.empty()) Refuse(path + " holds no name");
    set.Seal();
    return set;
  }

  /// How many names the set holds; 0 for distinct names, which never end.
  std::size_t Size() const { return offsets_.size(); }

  /// Writes name number `index` with its type and class IN at `out`; returns the bytes written.
  std::size_t WriteQuestion(std::uint64_t index, std::uint8_t* out) const {
    std::uint16_t type = 1;
    std::size_t size = 0;
    if (offsets_.empty()) {
      std::array<char, 20> digits{};
      std::size_t count = 0;
      do {
        digits[count++] = static_cast<char>('0' + index % 10);
        index /= 10;
      } while (index != 0);
      out[0] = static_cast<std::uint8_t>(prefix_.size() + count);
      std::memcpy(out + 1, prefix_.data(), prefix_.size());
      size = 1 + prefix_.size();
      while (count > 0) out[size++] = static_cast<std::uint8_t>(digits[--count]);
      std::memcpy(out + size, zone_.data(), zone_.size());
      size += zone_.size();
    } else {
      const std::size_t at = index % offsets_.size();
      size = offsets_[at].second;
      std::memcpy(out, wire_.data() + offsets_[at].first, size);
      type = types_[at];
    }
    out[size] = static_cast<std::uint8_t>(type >> 8);
    out[size + 1] = static_cast<std::uint8_t>(type & 0xFF);
    out[size + 2] = 0;
    out[size + 3] = 1;
    return size + 4;
  }

  /// Whether `question` (a name in DNS form, its type and class) is that of name `index`.
  /// Whether `question` is one that this run may have asked: an answer to it that matches no
  /// query in flight is late, not unmatched.
  bool Asks(const std::uint8_t* question, std::size_t size) const {
    if (!offsets_.empty())
      return std::binary_search(hashes_.begin(), hashes_.end(), Hash(question, size));
    // A distinct name: the prefix and digits, the zone, type A and class IN.
    const std::size_t first = size > 0 ? question[0] : 0;
    if (first <= prefix_.size() || first > prefix_.size() + 20 ||
        size != 1 + first + zone_.size() + 4) {
      return false;
    }
    for (std::size_t i = 0; i < prefix_.size(); ++i) {
      if (Lower(question[1 + i]) != Lower(static_cast<std::uint8_t>(prefix_[i]))) return false;
    }
    for (std::size_t i = 1 + prefix_.size(); i < 1 + first; ++i) {
      if (question[i] < '0' || question[i] > '9') return false;
    }
    for (std::size_t i = 0; i < zone_.size(); ++i) {
      if (Lower(question[1 + first + i]) != Lower(zone_[i])) return false;
    }
    const std::uint8_t* end = question + 1 + first + zone_.size();
    return end[0] == 0 && end[1] == 1 && end[2] == 0 && end[3] == 1;
  }

  bool Matches(std::uint64_t index, const std::uint8_t* question, std::size_t size) const {
    std::array<std::uint8_t, kQueryRoom> expected{};
    const std::size_t expectedSize = WriteQuestion(index, expected.data());
    if (size != expectedSize) return false;
    for (std::size_t i = 0; i < size; ++i) {
      if (Lower(question[i]) != Lower(expected[i])) return false;
    }
    return true;
  }

 private:
  void Add(const std::string& name, std::uint16_t type, const std::string& where) {
    const std::size_t start = wire_.size();
    if (!AppendWireName(name, wire_)) Refuse(where + ": " + name + " is no valid name");
    offsets_.emplace_back(start, wire_.size() - start);
    types_.push_back(type);
  }

  /// Ready for Asks: the hashes of every question of the list, sorted.
  void Seal() {
    std::array<std::uint8_t, kQueryRoom> question{};
    for (std::size_t i = 0; i < offsets_.size(); ++i) {
      hashes_.push_back(Hash(question.data(), WriteQuestion(i, question.data())));
    }
    std::sort(hashes_.begin(), hashes_.end());
  }

  /// FNV-1a over the question with its letters in lower case.
  static std::uint64_t Hash(const std::uint8_t* question, std::size_t size) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (std::size_t i = 0; i < size; ++i) {
      hash = (hash ^ Lower(question[i])) * 1099511628211ULL;
    }
    return hash;
  }

  std::string prefix_;
  std::vector<std::uint8_t> zone_;
  std::vector<std::uint8_t> wire_;
  std::vector<std::pair<std::size_t, std::size_t>> offsets_;
  std::vector<std::uint16_t> types_;
  std::vector<std::uint64_t> hashes_;
};

/// The question of a datagram (the name in DNS form, type and class): its start and size, or a
/// size of 0 where it cannot be read.
std::pair<const std::uint8_t*, std::size_t> QuestionOf(const std::uint8_t* datagram,
                                                       std::size_t size) {
  if (size < 12 || datagram[4] != 0 || datagram[5] != 1) return {nullptr, 0};
  std::size_t at = 12;
  for (;;) {
    if (at >= size) return {nullptr, 0};
    const std::uint8_t length = datagram[at];
    if (length == 0) break;
    // No compression in a question, and no name over 255 bytes.
    if (length > 63 || at + 1 + length - 12 > 255) return {nullptr, 0};
    at += 1 + std::size_t{length};
  }
  at += 1 + 4;
  if (at > size) return {nullptr, 0};
  return {datagram + 12, at - 12};
}

/// Latencies in microseconds, exact below 256 and within 1 % above.
class Histogram {
 public:
  void Add(std::int64_t ns) {
    const std::uint64_t us = ns > 0 ? static_cast<std::uint64_t>(ns) / 1000 : 0;
    ++counts_[Bucket(us)];
    sumNs_ += static_cast<double>(ns > 0 ? ns : 0);
    ++count_;
  }

  void Merge(const Histogram& other) {
    for (std::size_t i = 0; i < counts_.size(); ++i) counts_[i] += other.counts_[i];
    sumNs_ += other.sumNs_;
    count_ += other.count_;
  }

  double MeanUs() const { return count_ ? sumNs_ / static_cast<double>(count_) / 1e3 : 0.0; }

  /// The latency that `share` of the answers took at most (the middle of its bucket).
  double PercentileUs(double share) const {
    if (count_ == 0) return 0.0;
    const auto rank = std::max<std::uint64_t>(
        1, static_cast<std::uint64_t>(std::ceil(share * static_cast<double>(count_))));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen >= rank) return Middle(i);
    }
    return Middle(counts_.size() - 1);
  }

 private:
  static constexpr std::size_t kExact = 256;
  static constexpr std::size_t kSteps = 128;
  static constexpr std::size_t kBuckets = kExact + (64 - 8) * kSteps;

  static std::size_t Bucket(std::uint64_t us) {
    if (us < kExact) return static_cast<std::size_t>(us);
    const int exponent = 63 - __builtin_clzll(us);  // 8 or more
    const std::uint64_t step = (us >> (exponent - 7)) & (kSteps - 1);
    return kExact + static_cast<std::size_t>(exponent - 8) * kSteps + step;
  }

  static double Middle(std::size_t bucket) {
    if (bucket < kExact) return static_cast<double>(bucket);
    const std::size_t exponent = (bucket - kExact) / kSteps + 8;
    const std::size_t step = (bucket - kExact) % kSteps;
    const double width = std::ldexp(1.0, static_cast<int>(exponent) - 7);
    return static_cast<double>(kSteps + step) * width + width / 2;
  }

  std::array<std::uint64_t, kBuckets> counts_{};
  double sumNs_ = 0;
  std::uint64_t count_ = 0;
};

struct Options {
  sockaddr_in server{};
  long threads = 1;
  long socketsPerThread = 8;
  long outstanding = 100;
  long seconds = 10;
  long timeoutMs = 1000;
  long answerPort = 0;
  bool onePass = false;
};

/// One outstanding query's place. Its owner (the thread that sends from it) writes the name,
/// the time and then the state; any thread's receiver may take the answer, by changing the
/// state from in flight to done, and so may the owner, when the query has timed out: whoever
/// changes it first counts the query.
struct alignas(64) Slot {
  std::atomic<std::uint64_t> state{0};  // the query's generation << 1 | in flight
  std::atomic<std::uint64_t> name{kNoName};
  std::atomic<std::int64_t> sentNs{0};
};

/// The slots whose answers another thread's receiver took, for their owner to ask again.
struct Mailbox {
  std::mutex lock;
  std::vector<std::uint32_t> done;
  std::atomic<std::size_t> waiting{0};
  std::atomic<bool> sleeping{false};
  int wake = -1;  // an eventfd
};

struct Totals {
  std::uint64_t sent = 0;
  std::uint64_t sendErrors = 0;
  std::uint64_t answered = 0;
  std::uint64_t answeredInTime = 0;
  std::uint64_t lost = 0;
  std::uint64_t late = 0;
  std::uint64_t unmatched = 0;
  Histogram latencies;
};

/// The processor time this process has had, user and system, in seconds.
double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

class Generator;

/// One thread: its slots, its sockets, and, with --answer-port, its receiver.
class Worker {
 public:
  Worker(Generator& run, std::size_t index, std::size_t firstSlot, std::size_t slotCount);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker();

  void Run();
  Mailbox& Box() { return box_; }
  const Totals& Figures() const { return totals_; }

 private:
  void Issue(std::int64_t now);
  void Flush(std::size_t socket);
  void ExpireLost(std::int64_t now);
  void TakeMailbox();
  void Receive(int fd, std::int64_t now);
  void Match(const std::uint8_t* datagram, std::size_t size, std::int64_t now);
  void Deliver();

  Generator& run_;
  std::size_t index_;
  std::size_t firstSlot_;
  std::size_t slotCount_;
  std::vector<int> sockets_;
  int receiver_ = -1;
  int epoll_ = -1;
  Mailbox box_;
  std::vector<std::uint8_t> queries_;
  std::vector<std::uint32_t> ready_;
  std::vector<std::vector<std::uint32_t>> bySocket_;
  std::vector<std::vector<std::uint32_t>> forOwners_;
  std::vector<std::uint8_t> answers_;
  std::uint64_t cursor_;
  std::size_t inFlight_ = 0;
  bool passDone_ = false;
  bool counted_ = false;
  Totals totals_;
};

class Generator {
 public:
  Generator(const Options& options, NameSet names)
      : options_(options),
        names_(std::move(names)),
        slots_(static_cast<std::size_t>(options.outstanding)) {}

  int Run() {
    const auto threads = static_cast<std::size_t>(options_.threads);
    const auto total = static_cast<std::size_t>(options_.outstanding);
    std::size_t first = 0;
    for (std::size_t i = 0; i < threads; ++i) {
      const std::size_t count = total / threads + (i < total % threads ? 1 : 0);
      workers_.push_back(std::make_unique<Worker>(*this, i, first, count));
      first += count;
    }
    startNs_ = NowNs();
    endNs_ = startNs_ + options_.seconds * 1'000'000'000;
    active_.store(static_cast<int>(threads));
    std::vector<std::thread> running;
    for (auto& worker : workers_) running.emplace_back([&worker] { worker->Run(); });
    for (auto& thread : running) thread.join();
    const std::int64_t finished = NowNs();
    Totals all;
    for (const auto& worker : workers_) {
      const Totals& t = worker->Figures();
      all.sent += t.sent;
      all.sendErrors += t.sendErrors;
      all.answered += t.answered;
      all.answeredInTime += t.answeredInTime;
      all.lost += t.lost;
      all.late += t.late;
      all.unmatched += t.unmatched;
      all.latencies.Merge(t.latencies);
    }
    // A pass may end before the time does; else the queries per second are over the S seconds.
    const double window = static_cast<double>(std::min(finished, endNs_) - startNs_) / 1e9 > 0
                              ? static_cast<double>(std::min(finished, endNs_) - startNs_) / 1e9
                              : 1e-9;
    std::printf(
        "qps=%.0f sent=%llu answered=%llu lost=%llu late=%llu unmatched=%llu send_errors=%llu "
        "mean_us=%.1f p50_us=%.1f p99_us=%.1f seconds=%.3f cpu_s=%.2f threads=%ld sockets=%ld "
        "outstanding=%ld\n",
        static_cast<double>(all.answeredInTime) / window, static_cast<unsigned long long>(all.sent),
        static_cast<unsigned long long>(all.answered), static_cast<unsigned long long>(all.lost),
        static_cast<unsigned long long>(all.late), static_cast<unsigned long long>(all.unmatched),
        static_cast<unsigned long long>(all.sendErrors), all.latencies.MeanUs(),
        all.latencies.PercentileUs(0.5), all.latencies.PercentileUs(0.99),
        static_cast<double>(finished - startNs_) / 1e9, ProcessCpuSeconds(), options_.threads,
        options_.threads * options_.socketsPerThread, options_.outstanding);
    std::fflush(stdout);
    return 0;
  }

  const Options& Settings() const { return options_; }
  const NameSet& Names() const { return names_; }
  Slot& SlotAt(std::size_t i) { return slots_[i]; }
  std::size_t SlotCount() const { return slots_.size(); }
  Worker& WorkerAt(std::size_t index) { return *workers_[index]; }
  std::size_t OwnerIndex(std::size_t slot) const {
    // The first total % threads workers own one slot more than the rest.
    const std::size_t threads = workers_.size();
    const std::size_t base = slots_.size() / threads;
    const std::size_t bigger = slots_.size() % threads;
    if (slot < bigger * (base + 1)) return slot / (base + 1);
    return bigger + (slot - bigger * (base + 1)) / base;
  }
  std::int64_t EndNs() const { return endNs_; }
  std::int64_t TimeoutNs() const { return options_.timeoutMs * 1'000'000; }
  /// The latest a thread runs: the time, then the time-out for the last queries, and a second.
  std::int64_t HardEndNs() const { return endNs_ + TimeoutNs() + 1'000'000'000; }
  void OwnerSettled() { active_.fetch_sub(1); }
  bool AllSettled() const { return active_.load() <= 0; }

 private:
  Options options_;
  NameSet names_;
  std::vector<Slot> slots_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<int> active_{0};
  std::int64_t startNs_ = 0;
  std::int64_t endNs_ = 0;
};

void SetBuffer(int fd, int forced, int plain, int bytes) {
  // As root the system's ceiling (net.core.rmem_max) can be passed; otherwise take what it allows.
  if (setsockopt(fd, SOL_SOCKET, forced, &bytes, sizeof bytes) != 0) {
    setsockopt(fd, SOL_SOCKET, plain, &bytes, sizeof bytes);
  }
}

void Watch(int epoll, int fd) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  if (epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0) Fail("epoll_ctl");
}

Worker::Worker(Generator& run, std::size_t index, std::size_t firstSlot, std::size_t slotCount)
    : run_(run),
      index_(index),
      firstSlot_(firstSlot),
      slotCount_(slotCount),
      queries_(slotCount * kSlotRoom),
      answers_(kBatch * kAnswerRoom),
      cursor_(index) {
  const Options& options = run.Settings();
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) Fail("epoll_create1");
  box_.wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (box_.wake < 0) Fail("eventfd");
  Watch(epoll_, box_.wake);
  for (long i = 0; i < options.socketsPerThread; ++i) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) Fail("socket");
    SetBuffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, 1 << 20);
    SetBuffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, 1 << 20);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&options.server), sizeof options.server) !=
        0) {
      Fail("connect");
    }
    sockets_.push_back(fd);
    // With an answer port, nothing comes back to the senders.
    if (options.answerPort == 0) Watch(epoll_, fd);
  }
  if (options.answerPort != 0) {
    receiver_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (receiver_ < 0) Fail("socket");
    const int on = 1;
    if (setsockopt(receiver_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
      Fail("SO_REUSEPORT");
    }
    SetBuffer(receiver_, SO_RCVBUFFORCE, SO_RCVBUF, 8 << 20);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(options.answerPort));
    if (bind(receiver_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      Fail("bind to the answer port");
    }
    Watch(epoll_, receiver_);
  }
  bySocket_.resize(sockets_.size());
  forOwners_.resize(static_cast<std::size_t>(options.threads));
  for (std::size_t i = 0; i < slotCount_; ++i) {
    ready_.push_back(static_cast<std::uint32_t>(firstSlot_ + i));
  }
}

Worker::~Worker() {
  for (const int fd : sockets_) close(fd);
  if (receiver_ >= 0) close(receiver_);
  close(box_.wake);
  close(epoll_);
}

void Worker::Run() {
  const Options& options = run_.Settings();
  const std::size_t setSize = run_.Names().Size();
  const std::int64_t scanNs = std::clamp(run_.TimeoutNs() / 4, kShortestScanNs, kScanNs);
  std::int64_t nextScan = NowNs() + scanNs;
  std::array<epoll_event, 16> events{};
  for (;;) {
    std::int64_t now = NowNs();
    if (now >= nextScan) {
      ExpireLost(now);
      nextScan = now + scanNs;
    }
    TakeMailbox();
    if (options.onePass && cursor_ >= setSize) passDone_ = true;
    const bool sending = now < run_.EndNs() && !passDone_;
    if (sending && !ready_.empty()) Issue(now);
    if (!sending && !counted_ && inFlight_ == 0) {
      counted_ = true;
      run_.OwnerSettled();
    }
    if (run_.AllSettled() || now >= run_.HardEndNs()) break;

    // Sleep until a datagram, a slot handed back, the next scan or the end of the time.
    std::int64_t waitNs = std::min(nextScan, sending ? run_.EndNs() : nextScan) - now;
    if (sending && !ready_.empty()) waitNs = 0;
    box_.sleeping.store(true);
    if (box_.waiting.load() > 0) waitNs = 0;
    const int waitMs = static_cast<int>(std::max<std::int64_t>(0, (waitNs + 999'999) / 1'000'000));
    const int ready = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), waitMs);
    box_.sleeping.store(false);
    if (ready < 0) {
      if (errno == EINTR) continue;
      Fail("epoll_wait");
    }
    now = NowNs();
    for (int i = 0; i < ready; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (fd == box_.wake) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = read(box_.wake, &count, sizeof count);
      } else {
        Receive(fd, now);
      }
    }
    Deliver();
  }
  // An owner that ran out of time with queries still out: they are lost.
  for (std::size_t i = 0; i < slotCount_; ++i) {
    Slot& slot = run_.SlotAt(firstSlot_ + i);
    std::uint64_t state = slot.state.load(std::memory_order_acquire);
    if ((state & 1) != 0 && slot.state.compare_exchange_strong(state, state & ~std::uint64_t{1},
                                                               std::memory_order_acq_rel)) {
      ++totals_.lost;
    }
  }
}

void Worker::Issue(std::int64_t now) {
  const std::size_t setSize = run_.Names().Size();
  const bool onePass = run_.Settings().onePass;
  const auto stride = static_cast<std::uint64_t>(run_.Settings().threads);
  for (const std::uint32_t id : ready_) {
    if (onePass && cursor_ >= setSize) break;
    Slot& slot = run_.SlotAt(id);
    const std::uint64_t generation = (slot.state.load(std::memory_order_relaxed) >> 1) + 1;
    slot.name.store(cursor_, std::memory_order_relaxed);
    slot.sentNs.store(now, std::memory_order_relaxed);
    std::uint8_t* query = queries_.data() + (id - firstSlot_) * kSlotRoom;
    query[0] = static_cast<std::uint8_t>(id >> 8);
    query[1] = static_cast<std::uint8_t>(id & 0xFF);
    query[2] = 0x01;  // RD
    query[3] = 0;
    std::memset(query + 4, 0, 8);
    query[5] = 1;  // QDCOUNT
    const std::size_t size = 12 + run_.Names().WriteQuestion(cursor_, query + 12);
    query[kQueryRoom] = static_cast<std::uint8_t>(size >> 8);
    query[kQueryRoom + 1] = static_cast<std::uint8_t>(size & 0xFF);
    cursor_ += stride;
    slot.state.store(generation << 1 | 1, std::memory_order_release);
    ++inFlight_;
    bySocket_[(id - firstSlot_) % sockets_.size()].push_back(id);
  }
  ready_.clear();
  for (std::size_t socket = 0; socket < sockets_.size(); ++socket) Flush(socket);
}

void Worker::Flush(std::size_t socket) {
  std::vector<std::uint32_t>& ids = bySocket_[socket];
  std::size_t done = 0;
  while (done < ids.size()) {
    std::array<mmsghdr, kBatch> messages{};
    std::array<iovec, kBatch> vectors{};
    const std::size_t count = std::min(kBatch, ids.size() - done);
    for (std::size_t i = 0; i < count; ++i) {
      std::uint8_t* query = queries_.data() + (ids[done + i] - firstSlot_) * kSlotRoom;
      const std::size_t size = std::size_t{query[kQueryRoom]} << 8 | query[kQueryRoom + 1];
      vectors[i] = {query, size};
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int sent = sendmmsg(sockets_[socket], messages.data(), static_cast<unsigned>(count), 0);
    if (sent < 0) {
      if (errno == EINTR) continue;
      // A full buffer or a refused port costs this query: it stays out and times out as lost.
      ++totals_.sendErrors;
      ++done;
      continue;
    }
    totals_.sent += static_cast<std::uint64_t>(sent);
    done += static_cast<std::size_t>(sent);
  }
  ids.clear();
}

void Worker::ExpireLost(std::int64_t now) {
  const std::int64_t timeout = run_.TimeoutNs();
  for (std::size_t i = 0; i < slotCount_; ++i) {
    Slot& slot = run_.SlotAt(firstSlot_ + i);
    std::uint64_t state = slot.state.load(std::memory_order_acquire);
    if ((state & 1) == 0 || now - slot.sentNs.load(std::memory_order_relaxed) < timeout) continue;
    if (slot.state.compare_exchange_strong(state, state & ~std::uint64_t{1},
                                           std::memory_order_acq_rel)) {
      ++totals_.lost;
      --inFlight_;
      ready_.push_back(static_cast<std::uint32_t>(firstSlot_ + i));
    }
  }
}

void Worker::TakeMailbox() {
  if (box_.waiting.load() == 0) return;
  std::vector<std::uint32_t> done;
  {
    const std::lock_guard<std::mutex> hold(box_.lock);
    done.swap(box_.done);
    box_.waiting.store(0);
  }
  inFlight_ -= done.size();
  ready_.insert(ready_.end(), done.begin(), done.end());
}

void Worker::Receive(int fd, std::int64_t now) {
  for (int turn = 0; turn < kBatchesPerTurn; ++turn) {
    std::array<mmsghdr, kBatch> messages{};
    std::array<iovec, kBatch> vectors{};
    for (std::size_t i = 0; i < kBatch; ++i) {
      vectors[i] = {answers_.data() + i * kAnswerRoom, kAnswerRoom};
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int got = recvmmsg(fd, messages.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNREFUSED) return;
      Fail("recvmmsg");
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
      Match(answers_.data() + i * kAnswerRoom,
            std::min<std::size_t>(messages[i].msg_len, kAnswerRoom), now);
    }
    if (static_cast<std::size_t>(got) < kBatch) return;
  }
}

void Worker::Match(const std::uint8_t* datagram, std::size_t size, std::int64_t now) {
  if (size < 12 || (datagram[2] & 0x80) == 0) {
    ++totals_.unmatched;
    return;
  }
  const std::size_t id = std::size_t{datagram[0]} << 8 | datagram[1];
  const auto [question, questionSize] = QuestionOf(datagram, size);
  if (id >= run_.SlotCount() || questionSize == 0) {
    ++totals_.unmatched;
    return;
  }
  Slot& slot = run_.SlotAt(id);
  const NameSet& names = run_.Names();
  std::uint64_t state = slot.state.load(std::memory_order_acquire);
  const std::uint64_t name = slot.name.load(std::memory_order_relaxed);
  const bool current = name != kNoName && names.Matches(name, question, questionSize);
  if ((state & 1) != 0 && current) {
    const std::int64_t sent = slot.sentNs.load(std::memory_order_relaxed);
    // Past its time-out a query is lost, whether or not its owner has looked yet.
    if (now - sent < run_.TimeoutNs() &&
        slot.state.compare_exchange_strong(state, state & ~std::uint64_t{1},
                                           std::memory_order_acq_rel)) {
      ++totals_.answered;
      if (now < run_.EndNs()) ++totals_.answeredInTime;
      totals_.latencies.Add(now - sent);
      forOwners_[run_.OwnerIndex(id)].push_back(static_cast<std::uint32_t>(id));
      return;
    }
  }
  if (names.Asks(question, questionSize)) {
    ++totals_.late;
  } else {
    ++totals_.unmatched;
  }
}

void Worker::Deliver() {
  for (std::size_t owner = 0; owner < forOwners_.size(); ++owner) {
    std::vector<std::uint32_t>& ids = forOwners_[owner];
    if (ids.empty()) continue;
    if (owner == index_) {
      inFlight_ -= ids.size();
      ready_.insert(ready_.end(), ids.begin(), ids.end());
    } else {
      Mailbox& box = run_.WorkerAt(owner).Box();
      {
        const std::lock_guard<std::mutex> hold(box.lock);
        box.done.insert(box.done.end(), ids.begin(), ids.end());
        box.waiting.store(box.done.size());
      }
      // Either the owner sees the slots before it sleeps, or it is asleep and woken here.
      if (box.sleeping.exchange(false)) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t put = write(box.wake, &one, sizeof one);
      }
    }
    ids.clear();
  }
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: vellomir_bench_loadgen --server 127.0.0.1:PORT (--names FILE | --distinct "
               "PREFIX | --repeat N)\n"
               "       [--threads N] [--sockets-per-thread M] [--outstanding Q] [--seconds S]\n"
               "       [--timeout-ms T] [--answer-port P] [--one-pass] [--zone ZONE]\n");
  std::exit(2);
}

long Number(const char* option, const char* text, long least, long most) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || value < least || value > most) {
    Refuse(std::string(option) + " takes a whole number from " + std::to_string(least) + " to " +
           std::to_string(most));
  }
  return value;
}

sockaddr_in LoopbackEndpoint(const std::string& text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) Refuse("--server takes ADDRESS:PORT");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &address.sin_addr) != 1) {
    Refuse("--server " + text + ": not an IPv4 address and port");
  }
  // Load goes to this machine's loopback only.
  if ((ntohl(address.sin_addr.s_addr) >> 24) != 127) Refuse("--server must be on 127.0.0.0/8");
  address.sin_port =
      htons(static_cast<std::uint16_t>(Number("--server", text.c_str() + colon + 1, 1, 65535)));
  return address;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bool serverGiven = false;
  std::string namesFile;
  std::string distinct;
  long repeat = 0;
  std::string zone = "bench.example";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--one-pass") {
      options.onePass = true;
      continue;
    }
    if (i + 1 >= argc) Usage();
    const char* value = argv[++i];
    if (arg == "--server") {
      options.server = LoopbackEndpoint(value);
      serverGiven = true;
    } else if (arg == "--names") {
      namesFile = value;
    } else if (arg == "--distinct") {
      distinct = value;
      if (distinct.empty()) Refuse("--distinct takes a prefix");
    } else if (arg == "--repeat") {
      repeat = Number("--repeat", value, 1, static_cast<long>(kMaxNames));
    } else if (arg == "--zone") {
      zone = value;
    } else if (arg == "--threads") {
      options.threads = Number("--threads", value, 1, kMaxThreads);
    } else if (arg == "--sockets-per-thread") {
      options.socketsPerThread = Number("--sockets-per-thread", value, 1, kMaxSocketsPerThread);
    } else if (arg == "--outstanding") {
      options.outstanding = Number("--outstanding", value, 1, static_cast<long>(kMaxSlots));
    } else if (arg == "--seconds") {
      options.seconds = Number("--seconds", value, 1, 3600);
    } else if (arg == "--timeout-ms") {
      options.timeoutMs = Number("--timeout-ms", value, 1, 60'000);
    } else if (arg == "--answer-port") {
      options.answerPort = Number("--answer-port", value, 1, 65535);
    } else {
      Usage();
    }
  }
  if (!serverGiven) Refuse("--server is needed");
  const int sources = (namesFile.empty() ? 0 : 1) + (distinct.empty() ? 0 : 1) + (repeat ? 1 : 0);
  if (sources != 1) Refuse("one of --names, --distinct and --repeat is needed");
  if (options.onePass && !distinct.empty()) Refuse("--one-pass needs a set of names");
  if (options.outstanding < options.threads) {
    Refuse("--outstanding must be at least --threads: each thread keeps one query out at least");
  }
  NameSet names = !namesFile.empty() ? NameSet::FromFile(namesFile)
                  : repeat           ? NameSet::Repeat(static_cast<std::size_t>(repeat), zone)
                                     : NameSet::Distinct(distinct, zone);
  Generator generator(options, std::move(names));
  return generator.Run();
}
