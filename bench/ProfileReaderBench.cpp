// The settings reader on the sample settings and on a file whose lines run to ten megabytes:
// the time grows with the bytes read and nothing else, and the memory not at all.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/ProfileReader.h"

namespace {

// The sample settings after `junk` bytes of one line without "=" and an entry of as many.
std::string SettingsFile(std::size_t junk) {
  std::string pattern = (std::filesystem::temp_directory_path() / "vellomir-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  const std::string path = pattern + "/Vellomir.ini";
  std::ofstream out(path, std::ios::binary);
  out << std::string(junk, '#') << "\r\n[Options]\r\nComment=" << std::string(junk, 'c')
      << "\r\nLogFile=relay.log\r\nListenIP=127.0.0.1\r\nListenPort=53530\r\n"
         "ForwardDNSQueryToHost=127.0.0.1\r\nForwardDNSQueryToPort=53531\r\n"
         "SendDNSResponseToHost=127.0.0.1\r\nSendDNSResponseToPort=53532\r\n"
         "DiscardLogSize=1000\r\nDiscardLogCleanSeconds=60\r\n";
  return path;
}

// One read of the last key of the file, as a start reads each of its ten keys.
void BM_ProfileReadLastKey(benchmark::State& state) {
  const auto junk = static_cast<std::size_t>(state.range(0));
  const std::string path = SettingsFile(junk);
  if (path.empty()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        platform::ReadProfileString(path, "Options", "DiscardLogCleanSeconds", ""));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(std::filesystem::file_size(path)));
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::path(path).parent_path(), ignored);
}
BENCHMARK(BM_ProfileReadLastKey)->Arg(0)->Arg(10 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
