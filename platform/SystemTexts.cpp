#include "platform/SystemTexts.h"

#include <initializer_list>

namespace platform::texts {
namespace {

// Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "..." + std::string.
std::string Join(std::initializer_list<std::string_view> pieces) {
  std::string text;
  for (const std::string_view piece : pieces) text += piece;
  return text;
}

}  // namespace

std::string SocketError(long code, std::string_view systemText) {
  return Join({"Socket-Fehler # ", std::to_string(code), "\r\n", systemText});
}

std::string PartlySent(long long sent, std::size_t size) {
  return Join({"Datagramm nur teilweise gesendet (", std::to_string(sent), " von ",
               std::to_string(size), " Bytes)."});
}

std::string HostNotResolved(std::string_view host) {
  return Join({"Host \"", host, "\" kann nicht aufgelöst werden."});
}

std::string AllowFromEntryInvalid(std::string_view entry) {
  return Join({"AllowFrom: \"", entry,
               "\" ist weder eine IP-Adresse noch ein Netz (Adresse/Präfixlänge)."});
}

std::string ClientPrefixV6Invalid(long value, unsigned shortest, unsigned longest) {
  return Join({"ClientPrefixV6: ", std::to_string(value), " liegt nicht zwischen ",
               std::to_string(shortest), " und ", std::to_string(longest), "."});
}

std::string MetricsListenInvalid(std::string_view text) {
  return Join({"MetricsListen: \"", text,
               "\" ist keine Adresse mit Port (ADRESSE:PORT, eine IPv6-Adresse in Klammern)."});
}

std::string RandomUnavailable(std::string_view reason) {
  return Join({kRandomUnavailable, ": ", reason});
}

std::string ErrorNumber(unsigned long code) { return Join({"Fehler ", std::to_string(code)}); }

std::string ManagerCannotBeOpened(std::string_view error) {
  return Join({"Dienststeuerungs-Manager kann nicht geöffnet werden: ", error});
}

std::string InstallFailed(std::string_view displayName, std::string_view error) {
  return Join(
      {"Service \"", displayName, "\" konnte nicht installiert werden; Fehler: \"", error, "\""});
}

std::string UninstallFailed(std::string_view displayName, std::string_view error) {
  return Join(
      {"Service \"", displayName, "\" konnte nicht deinstalliert werden; Fehler: \"", error, "\""});
}

std::string ServiceFailed(std::string_view step, std::string_view message) {
  return Join({"Service fehlgeschlagen bei ", step, ":", message});
}

std::string SettingNotWritten(std::string_view name) {
  return Join({"Fehler beim Setzen der Daten für '", name, "'"});
}

std::string SystemdCannotStart(std::string_view reason) {
  return Join({"systemd kann kein Programm starten, ", reason});
}

std::string PathOutsideCodePage(unsigned codePage) {
  return Join({"Der Pfad der Programmdatei enthält Zeichen, die die ANSI-Codepage ",
               std::to_string(codePage),
               " nicht darstellen kann; der Dienst fände sein Programm nicht"});
}

}  // namespace platform::texts
