#include "shell/MetricsText.h"

#include <cstdio>
#include <string_view>

namespace shell {
namespace {

// U+FFFD REPLACEMENT CHARACTER in UTF-8.
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// How many bytes the UTF-8 character at the start of `text` takes: 1 to 4, or 0 when it is no
// character (a byte that cannot start one, a character cut short, an overlong form, a surrogate
// or a code point past U+10FFFF).
std::size_t Utf8Length(std::string_view text) {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;  // the second byte's range, narrower after some leads
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;   // else overlong
    if (lead == 0xed) high = 0x9f;  // else a surrogate
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;   // else overlong
    if (lead == 0xf4) high = 0x8f;  // else past U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  return length;
}

// A label value as the format quotes it: backslash, double quote and line feed escaped, and
// each byte that is not part of a UTF-8 character written U+FFFD, since the format is UTF-8
// and a reader drops a page that is not (a host name from a settings file in Latin-1, say).
std::string LabelValue(std::string_view text) {
  std::string escaped;
  while (!text.empty()) {
    const char c = text.front();
    const std::size_t length = Utf8Length(text);
    if (length == 0) {
      escaped += kReplacementCharacter;
      text.remove_prefix(1);
      continue;
    }
    if (c == '\\' || c == '"') {
      escaped += '\\';
      escaped += c;
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return escaped;
}

// A number as the format writes a float: the shortest text that reads back the same.
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);
  for (int digits = 1; digits <= 17; ++digits) {
    char shorter[32];
    std::snprintf(shorter, sizeof shorter, "%.*g", digits, value);
    double back = 0;
    if (std::sscanf(shorter, "%lf", &back) == 1 && back == value) return shorter;
  }
  return text;
}

class Page {
 public:
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    text_ += help;
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += ' ';
    text_ += type;
    text_ += '\n';
  }
  void Sample(std::string_view name, std::string_view labels, std::string_view value) {
    text_ += name;
    if (!labels.empty()) {
      text_ += '{';
      text_ += labels;
      text_ += '}';
    }
    text_ += ' ';
    text_ += value;
    text_ += '\n';
  }
  void Sample(std::string_view name, std::string_view labels, std::uint64_t value) {
    Sample(name, labels, std::to_string(value));
  }
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
};

// The name of a counter of the counters line: "dropped-oversized" is
// vellomir_dropped_oversized_total.
std::string CounterName(std::string_view field, std::string_view prefix = "vellomir_",
                        std::string_view suffix = "_total") {
  std::string name(prefix);
  for (const char c : field) name += c == '-' ? '_' : c;
  name += suffix;
  return name;
}

void AddLatency(Page& page, const relay::AnswerLatency& latency) {
  constexpr std::string_view kName = "vellomir_answer_seconds";
  page.Family(kName, "histogram",
              "Time from a query's arrival to its datagram at the answer endpoint, time-outs "
              "included.");
  std::uint64_t cumulative = 0;
  const std::string bucket = std::string(kName) + "_bucket";
  for (std::size_t i = 0; i < relay::AnswerLatency::kBuckets; ++i) {
    cumulative += latency.InBucket(i);
    std::string le = "le=\"";
    le += i < relay::AnswerLatency::kBoundsMicroseconds.size()
              ? Number(static_cast<double>(relay::AnswerLatency::kBoundsMicroseconds[i]) / 1e6)
              : "+Inf";
    le += '"';
    page.Sample(bucket, le, cumulative);
  }
  page.Sample(std::string(kName) + "_sum", "",
              Number(static_cast<double>(latency.SumNanoseconds()) / 1e9));
  page.Sample(std::string(kName) + "_count", "", cumulative);
}

void AddUpstreams(Page& page, const MetricsSnapshot& snapshot) {
  const relay::RelayCounters& counters = *snapshot.counters;
  const std::size_t count = std::min(counters.upstreamCount, counters.upstreams.size());
  std::vector<std::string> labels;
  for (std::size_t i = 0; i < count; ++i) {
    std::string label = "upstream=\"" + std::to_string(i + 1) + "\",address=\"";
    label += LabelValue(i < snapshot.upstreamAddresses.size() ? snapshot.upstreamAddresses[i] : "");
    label += '"';
    labels.push_back(std::move(label));
  }
  if (count == 0) return;
  const std::vector<relay::CounterField> first =
      relay::UpstreamCounterFields(counters.upstreams[0]);
  for (std::size_t f = 0; f < first.size(); ++f) {
    const std::string_view field = first[f].name;
    const bool up = field == "up";
    const bool srtt = field == "srtt-us";
    const std::string name = up     ? std::string("vellomir_upstream_up")
                             : srtt ? std::string("vellomir_upstream_srtt_seconds")
                                    : CounterName(field, "vellomir_upstream_");
    page.Family(name, up || srtt ? "gauge" : "counter",
                srtt ? "The upstream's smoothed round-trip time; 0 before its first answer."
                     : first[f].help);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t value = relay::UpstreamCounterFields(counters.upstreams[i])[f].value;
      if (srtt) {
        page.Sample(name, labels[i], Number(static_cast<double>(value) / 1e6));
      } else {
        page.Sample(name, labels[i], value);
      }
    }
  }
}

void AddGauges(Page& page, const MetricsSnapshot& snapshot) {
  const relay::RelayCounters& counters = *snapshot.counters;
  const relay::AnswerCache::Sizes& cache = snapshot.cache;
  page.Family("vellomir_cache_entries", "gauge", "Answers held in the cache.");
  page.Sample("vellomir_cache_entries", "", cache.count);
  page.Family("vellomir_cache_bytes", "gauge",
              "What the cached answers cost the byte budget: answer, key and 84 bytes each.");
  page.Sample("vellomir_cache_bytes", "", cache.bytes);
  page.Family("vellomir_cache_max_entries", "gauge",
              "The most answers the cache holds (DiscardLogSize); 0 caches none.");
  page.Sample("vellomir_cache_max_entries", "",
              static_cast<std::uint64_t>(std::max<std::int64_t>(cache.maxEntries, 0)));
  page.Family("vellomir_cache_max_bytes", "gauge",
              "The cache's byte budget (DiscardLogBytes); 0 is no byte limit.");
  page.Sample("vellomir_cache_max_bytes", "",
              static_cast<std::uint64_t>(std::max<std::int64_t>(cache.maxBytes, 0)));
  page.Family("vellomir_waiting_clients", "gauge", "Queries waiting for an upstream's answer.");
  page.Sample("vellomir_waiting_clients", "",
              counters.waitingClients.load(std::memory_order_relaxed));
  page.Family("vellomir_send_queue_datagrams", "gauge",
              "Datagrams waiting in a send queue for room in the socket's buffer.");
  page.Sample("vellomir_send_queue_datagrams", "queue=\"answer\"",
              counters.answerQueuedDatagrams.load(std::memory_order_relaxed));
  for (std::size_t i = 0; i < std::min(counters.upstreamCount, counters.upstreams.size()); ++i) {
    page.Sample("vellomir_send_queue_datagrams", "queue=\"upstream" + std::to_string(i + 1) + "\"",
                counters.upstreams[i].queuedDatagrams.load(std::memory_order_relaxed));
  }
}

}  // namespace

std::string FormatMetrics(const MetricsSnapshot& snapshot) {
  Page page;
  for (const relay::CounterField& field :
       relay::CounterFields(*snapshot.counters, snapshot.sendDropped, snapshot.sendRetried,
                            snapshot.dnstapDropped)) {
    const std::string name = CounterName(field.name);
    page.Family(name, "counter", field.help);
    page.Sample(name, "", field.value);
  }
  AddLatency(page, snapshot.counters->answerLatency);
  AddUpstreams(page, snapshot);
  AddGauges(page, snapshot);
  page.Family("vellomir_build_info", "gauge", "The version of Vellomir, as a label.");
  page.Sample("vellomir_build_info", "version=\"" + LabelValue(snapshot.version) + "\"", 1);
  page.Family("process_start_time_seconds", "gauge",
              "Start time of the process since unix epoch in seconds.");
  page.Sample("process_start_time_seconds", "", Number(snapshot.startTimeSeconds));
  return page.Take();
}

}  // namespace shell
