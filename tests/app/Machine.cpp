#include "app/Machine.h"

#include <filesystem>
#include <regex>

#include "app/NotifyReceiver.h"
#include "app/Process.h"
#include "support/Utf16.h"

namespace e2e {

Machine::Machine() {
  std::filesystem::create_directories(Root());
  std::filesystem::create_directories(scratch_ / "out");
}

void Machine::PlantValue(const std::string& fileName, const std::string& bytes) const {
  testsupport::WriteFile(ProductKey() + "/" + fileName, bytes);
}

void Machine::PlantRootPath() const {
  PlantValue("RootPath.REG_SZ", "\"" + InstallFolder() + "\"" + std::string(1, '\0'));
}

void Machine::WriteSettings(const std::vector<std::string>& options, SettingsForm form) const {
  std::string text = form == SettingsForm::Utf8WithMark ? "\xEF\xBB\xBF" : "";
  text += "[Options]\r\n";
  for (const std::string& option : options) text += option + "\r\n";
  if (form == SettingsForm::Utf16) text = testsupport::Utf16(text);
  testsupport::WriteFile(InstallFolder() + "Vellomir.ini", text);
}

std::map<std::string, std::string> Machine::Environment(const std::string& notify) const {
  std::map<std::string, std::string> env{{"VELLOMIR_ROOT", root_}, {"LC_ALL", "C"}};
  if (!notify.empty()) env["NOTIFY_SOCKET"] = notify;
  return env;
}

std::string Machine::PlaceExecutable(const std::string& name) const {
  const std::filesystem::path folder = scratch_ / ("bin/" + name);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::filesystem::path copy = folder / "vellomir";
  std::filesystem::create_hard_link(ExecutablePath(), copy, ec);
  if (ec && !std::filesystem::copy_file(ExecutablePath(), copy, ec)) return {};
  return copy.string();
}

Machine::Run Machine::RunToEnd(const std::vector<std::string>& args,
                               std::chrono::milliseconds timeout) {
  const std::string notifyPath = scratch_ / ("notify-run" + std::to_string(runs_ + 1));
  NotifyReceiver notify(notifyPath);
  Process process(args, Environment(notify.Bound() ? notifyPath : std::string()), OutputStem());
  Run run;
  run.end = process.Wait(timeout);
  run.out = process.Stdout();
  run.err = process.Stderr();
  // The program has ended: whatever it sent is waiting in the socket.
  notify.TakeArrived();
  run.notified = notify.Messages();
  return run;
}

std::map<std::string, std::string> Machine::Snapshot() const {
  std::map<std::string, std::string> entries;
  std::error_code ec;
  auto it = std::filesystem::recursive_directory_iterator(root_, ec);
  for (int count = 0; !ec && it != std::filesystem::recursive_directory_iterator() && count < 10000;
       it.increment(ec), ++count) {
    const std::string name = it->path().string().substr(root_.size());
    std::error_code typeError;
    if (it->is_symlink(typeError)) {
      entries[name] = "-> " + std::filesystem::read_symlink(it->path(), typeError).string();
    } else if (it->is_regular_file(typeError)) {
      entries[name] = testsupport::ReadFile(it->path().string());
    } else {
      entries[name] = "";
    }
  }
  return entries;
}

std::vector<std::string> Machine::LogMessages() const {
  static const std::regex kLine(R"(^\d\d/\d\d/\d\d \d\d:\d\d:\d\d (.*)$)");
  const std::string text = testsupport::ReadFile(LogPath());
  std::vector<std::string> messages;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find("\r\n", start);
    const std::string line =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::smatch match;
    if (end != std::string::npos && line.find('\n') == std::string::npos &&
        std::regex_match(line, match, kLine)) {
      messages.push_back(match[1]);
    } else {
      messages.push_back("BAD LINE: " + line);
    }
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return messages;
}

}  // namespace e2e
