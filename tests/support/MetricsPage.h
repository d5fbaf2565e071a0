#pragma once
// A metrics page in the Prometheus text format read back into its samples, what a counters line
// ("Service1: queries=4 hits=0 …") says the page must hold, and the real promtool's verdict.

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/TempDir.h"

namespace testsupport {

/// Every sample of `page` in order, as (series, value): the series is the name with its
/// labels as written (`vellomir_upstream_up{upstream="1",address="127.0.0.1:53"}`). Comment
/// lines and blank lines are left out.
inline std::vector<std::pair<std::string, std::string>> MetricsSamples(const std::string& page) {
  std::vector<std::pair<std::string, std::string>> samples;
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.front() == '#') continue;
    const std::size_t space = line.rfind(' ');
    if (space == std::string::npos) {
      samples.emplace_back(line, "");
    } else {
      samples.emplace_back(line.substr(0, space), line.substr(space + 1));
    }
  }
  return samples;
}

/// The samples of `page` by series; a series written twice keeps its last value.
inline std::map<std::string, double> MetricsValues(const std::string& page) {
  std::map<std::string, double> values;
  for (const auto& [series, value] : MetricsSamples(page)) values[series] = std::stod(value);
  return values;
}

/// The fields of a counters line by name, in any order.
inline std::map<std::string, std::string> CountersLineFields(std::string_view line) {
  std::map<std::string, std::string> fields;
  const std::size_t colon = line.find(": ");
  std::istringstream words(std::string(line.substr(colon == line.npos ? 0 : colon + 2)));
  for (std::string word; words >> word;) {
    const std::size_t equals = word.find('=');
    if (equals != std::string::npos) fields[word.substr(0, equals)] = word.substr(equals + 1);
  }
  return fields;
}

/// The series the metrics page shows for each field of a counters line, with the value it
/// must have: `dropped-oversized=3` is `vellomir_dropped_oversized_total 3`,
/// `upstream2-timeouts=1` is `vellomir_upstream_timeouts_total{upstream="2",address="…"} 1`
/// (`addressLabels[1]`, as the page escapes it), `upstream2-srtt-us` is the seconds of
/// `vellomir_upstream_srtt_seconds`, `upstream2-up` is `vellomir_upstream_up`.
inline std::map<std::string, double> SeriesOfCountersLine(
    std::string_view line, const std::vector<std::string>& addressLabels) {
  std::map<std::string, double> series;
  for (const auto& [name, value] : CountersLineFields(line)) {
    const double number = std::stod(value);
    std::size_t dash = name.find('-');
    if (name.starts_with("upstream") && dash != std::string::npos && dash > 8) {
      const std::string place = name.substr(8, dash - 8);
      const std::string field = name.substr(dash + 1);
      const std::size_t index = std::stoul(place) - 1;
      const std::string labels =
          "{upstream=\"" + place + "\",address=\"" +
          (index < addressLabels.size() ? addressLabels[index] : std::string("?")) + "\"}";
      if (field == "up") {
        series["vellomir_upstream_up" + labels] = number;
      } else if (field == "srtt-us") {
        series["vellomir_upstream_srtt_seconds" + labels] = number / 1e6;
      } else {
        series["vellomir_upstream_" + field + "_total" + labels] = number;
      }
      continue;
    }
    std::string metric = "vellomir_";
    for (const char c : name) metric += c == '-' ? '_' : c;
    series[metric + "_total"] = number;
  }
  return series;
}

/// The program `name` on the search path, empty when there is none.
inline std::string ProgramOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    std::error_code ignored;
    const std::filesystem::path candidate = std::filesystem::path(folder) / name;
    if (!folder.empty() && std::filesystem::is_regular_file(candidate, ignored))
      return candidate.string();
  }
  return {};
}

/// The promtool on the search path (Debian package prometheus), empty when there is none.
inline std::string PromtoolPath() { return ProgramOnPath("promtool"); }

/// What `promtool check metrics` says of `page`: its exit status (-1 when it could not be run)
/// and everything it wrote.
struct PromtoolVerdict {
  int status = -1;
  std::string output;
};
inline PromtoolVerdict CheckWithPromtool(const std::string& promtool, const std::string& page) {
  const TempDir folder;
  const std::string in = folder / "page.txt";
  const std::string out = folder / "verdict.txt";
  WriteFile(in, page);
  const std::string command =
      "'" + promtool + "' check metrics < '" + in + "' > '" + out + "' 2>&1";
  const int status = std::system(command.c_str());
  PromtoolVerdict verdict;
  verdict.status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  verdict.output = ReadFile(out);
  return verdict;
}

}  // namespace testsupport
