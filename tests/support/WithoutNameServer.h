#pragma once
// Host lookups that cannot leave the machine: run in a child process whose resolver asks only
// 127.0.0.1, where nobody answers.

#include <functional>
#include <optional>
#include <string>

namespace testsupport {

/// Runs `body` in a child process with a private mount namespace whose /etc/resolv.conf names
/// only 127.0.0.1, so that a lookup the system's resolver makes there fails at once instead of
/// asking this machine's name server. Returns what `body` returned (its failures, "" when none), or
/// none where no private mount namespace can be had (the caller skips).
std::optional<std::string> RunWithoutNameServer(const std::function<std::string()>& body);

}  // namespace testsupport
