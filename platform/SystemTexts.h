#pragma once
// The system's texts: every message the program shows, logs or reports in German, written
// once. Administrators and scripts read them byte for byte, on both systems alike, so both
// backends, the core and the tests take them from here rather than spelling them again.
// Texts with a place for a value are functions that fill it.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::texts {

// --- Sockets and name resolution ---

/// The bind failure for an address and port already in use, shown as it stands (no number).
inline constexpr std::string_view kAddressInUse =
    "Socket konnte nicht gebunden werden. Adresse und Port werden bereits benutzt.";

/// A socket failure: "Socket-Fehler # CODE", a CR LF, then the system's own text for it.
std::string SocketError(long code, std::string_view systemText);

/// The reason given when a datagram went out only in part: `sent` of `size` bytes.
std::string PartlySent(long long sent, std::size_t size);

/// A host text that could not be turned into an address.
std::string HostNotResolved(std::string_view host);

/// An entry of the setting AllowFrom that names no address or network; the run stops on it, so
/// that a mistyped list never leaves the relay open to all.
std::string AllowFromEntryInvalid(std::string_view entry);

/// The setting ClientPrefixV6 when `value` lies outside `shortest` to `longest`; the run stops
/// on it.
std::string ClientPrefixV6Invalid(long value, unsigned shortest, unsigned longest);

/// The setting MetricsListen when it is not ADDRESS:PORT; the run stops on it.
std::string MetricsListenInvalid(std::string_view text);

/// A send or address query on a client that is not active.
inline constexpr std::string_view kSocketNotActive = "Socket ist nicht aktiv.";

/// The system's random source failed; the form with a reason is used when the system gave one.
inline constexpr std::string_view kRandomUnavailable = "Zufallsquelle nicht verfügbar";

/// kRandomUnavailable, ": " and the system's `reason`.
std::string RandomUnavailable(std::string_view reason);

/// A Windows error code without a text of its own: "Fehler CODE".
std::string ErrorNumber(unsigned long code);

// --- The service framework ---

/// The information after a registration.
inline constexpr std::string_view kInstallOk = "Service erfolgreich installiert";

/// The information after a removal.
inline constexpr std::string_view kUninstallOk = "Service erfolgreich deinstalliert";

/// The service manager could not be opened, for the system's reason `error`.
std::string ManagerCannotBeOpened(std::string_view error);

/// The service `displayName` could not be registered, for the reason `error`.
std::string InstallFailed(std::string_view displayName, std::string_view error);

/// The service `displayName` could not be removed, for the reason `error`.
std::string UninstallFailed(std::string_view displayName, std::string_view error);

/// The event log's entry for a run that threw `message` in the framework step `step`
/// ("execute"): no space after the colon.
std::string ServiceFailed(std::string_view step, std::string_view message);

/// Windows' text of ERROR_SERVICE_EXISTS, which the Linux build gives too.
inline constexpr std::string_view kServiceExists = "Der angegebene Dienst ist bereits vorhanden.";

/// Windows' text of ERROR_SERVICE_DOES_NOT_EXIST, which the Linux build gives too.
inline constexpr std::string_view kServiceDoesNotExist =
    "Der angegebene Dienst ist kein installierter Dienst.";

/// The Linux build's reason for a permission the system refused.
inline constexpr std::string_view kAccessDenied = "Zugriff verweigert";

/// A registry value the installation could not write.
std::string SettingNotWritten(std::string_view name);

// --- Where the executable lies ---

/// systemd cannot start the executable, `reason` being one of the kPath... phrases below.
std::string SystemdCannotStart(std::string_view reason);

/// Why systemd cannot start an executable: what its path holds.
inline constexpr std::string_view kPathHasLineBreak = "dessen Pfad einen Zeilenumbruch enthält";
/// See kPathHasLineBreak.
inline constexpr std::string_view kPathHasDoubleQuote =
    "dessen Pfad ein doppeltes Anführungszeichen enthält";
/// See kPathHasLineBreak.
inline constexpr std::string_view kPathHasSingleQuote =
    "dessen Pfad ein einfaches Anführungszeichen enthält";
/// See kPathHasLineBreak.
inline constexpr std::string_view kPathHasBackslash =
    "dessen Pfad einen umgekehrten Schrägstrich enthält";
/// See kPathHasLineBreak.
inline constexpr std::string_view kPathHasControlCharacter =
    "dessen Pfad ein Steuerzeichen enthält";
/// See kPathHasLineBreak.
inline constexpr std::string_view kPathNotUtf8 = "dessen Pfad kein gültiges UTF-8 ist";

/// The executable's path holds characters the ANSI code page `codePage` cannot spell, so the
/// Windows service manager, which reads it in that code page, would not find it.
std::string PathOutsideCodePage(unsigned codePage);

}  // namespace platform::texts
