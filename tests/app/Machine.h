#pragma once
// A machine of its own for each executable test: the folder given as VELLOMIR_ROOT, with the
// registry, the unit folder and the install folder below it.

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/TempDir.h"

namespace e2e {

/// How a settings file is saved.
enum class SettingsForm { Utf8, Utf8WithMark, Utf16 };

/// The registry path of the product's key, below HKEY_LOCAL_MACHINE.
inline constexpr const char* kProductKeyFolder = "Software/Kestrune/Vellomir";

/// A machine of its own: VELLOMIR_ROOT with the registry and the unit folder, an install
/// folder for the settings and the log, and a scratch folder for what the test keeps outside.
class Machine {
 public:
  /// Makes the root and the scratch folders.
  Machine();

  const std::string& Root() const { return root_; }
  /// Where the settings and the log live; ends with "/".
  std::string InstallFolder() const { return root_ + "/opt/vellomir/"; }
  std::string LocalMachine() const { return root_ + "/etc/registry/HKEY_LOCAL_MACHINE"; }
  std::string ProductKey() const { return LocalMachine() + "/" + kProductKeyFolder; }
  std::string UnitFolder() const { return root_ + "/etc/systemd/system"; }
  /// The value of LogFile, relative to the install folder.
  const std::string& LogName() const { return logName_; }
  void SetLogName(std::string name) { logName_ = std::move(name); }
  std::string LogPath() const { return InstallFolder() + logName_; }

  /// Writes the value file NAME.TYPE of the product's key with exactly `bytes`.
  void PlantValue(const std::string& fileName, const std::string& bytes) const;
  /// Records the install folder as the service's root, quoted, as the installation does.
  void PlantRootPath() const;
  /// Writes Vellomir.ini with an [Options] section holding `options` ("Key=Value" lines).
  void WriteSettings(const std::vector<std::string>& options,
                     SettingsForm form = SettingsForm::Utf8) const;

  /// The environment the service manager gives: the machine, the C locale, and NOTIFY_SOCKET
  /// when `notify` is not empty.
  std::map<std::string, std::string> Environment(const std::string& notify = {}) const;
  /// A stem for the next process's output files, outside the machine folder.
  std::string OutputStem() { return scratch_ / ("out/run" + std::to_string(++runs_)); }
  /// A path for a notification socket, outside the machine folder.
  std::string NotifyPath() const { return scratch_ / "notify"; }
  /// The executable under test placed in the folder `name`, outside the machine folder (a hard
  /// link where the file system allows, else a copy); returns its path, empty on failure.
  std::string PlaceExecutable(const std::string& name) const;

  /// How a run to its end went: how it ended, its output and what it notified.
  struct Run {
    std::string end;
    std::string out;
    std::string err;
    std::vector<std::string> notified;
  };
  /// Runs the program to its end (bounded by `timeout`) with a notification socket of its
  /// own; returns how it ended and what it notified.
  Run RunToEnd(const std::vector<std::string>& args,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

  /// Every file and folder below the root with its content ("" for folders, the target for
  /// links), to compare before and after a run.
  std::map<std::string, std::string> Snapshot() const;

  /// The messages of the log's lines, each checked to be "DATE TIME message" ending with CR LF
  /// (the C locale's date and time); a line that is not is kept whole behind "BAD LINE: ".
  std::vector<std::string> LogMessages() const;

 private:
  testsupport::TempDir scratch_;
  std::string root_ = scratch_ / "machine";
  std::string logName_ = "relay.log";
  int runs_ = 0;
};

}  // namespace e2e
