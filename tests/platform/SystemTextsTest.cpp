// The system's texts, spelled out once more: administrators and scripts read them byte for
// byte, so a slip in the table must fail here rather than pass every test that reads the table.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/SystemTexts.h"

namespace {

namespace texts = platform::texts;

// One row of the comparison: the text as platform::texts yields it, beside the same text typed out
// by hand.
struct TextCase {
  const char* name;
  // An owned string, so that constants and the results of the formatting functions fit the same
  // column.
  std::string table;
  // Must be typed out, never built from platform::texts; otherwise the row would compare the table
  // with itself.
  std::string literal;
};

// A text is covered only if it has a row here, so a new constant or function needs one of its own.
// A deliberate change of wording has to be made in both places.
TEST(SystemTexts, SayExactlyWhatAdministratorsRead) {
  // Functions are called with sample arguments that show where each one lands: PartlySent(12,
  // 65535) must put the sent count before the total, and SocketError(0, "x") must still print the
  // number 0. The kPathHas... texts are only clauses beginning with "dessen Pfad"; the row for
  // SystemdCannotStart shows one joined to its main clause, and the others are checked alone.
  const std::vector<TextCase> cases = {
      {"address in use", std::string(texts::kAddressInUse),
       "Socket konnte nicht gebunden werden. Adresse und Port werden bereits benutzt."},
      {"socket error", texts::SocketError(10048, "Adresse wird bereits verwendet."),
       "Socket-Fehler # 10048\r\nAdresse wird bereits verwendet."},
      {"socket error without a number", texts::SocketError(0, "x"), "Socket-Fehler # 0\r\nx"},
      {"partly sent", texts::PartlySent(12, 65535),
       "Datagramm nur teilweise gesendet (12 von 65535 Bytes)."},
      {"host not resolved", texts::HostNotResolved("dns.example"),
       "Host \"dns.example\" kann nicht aufgelöst werden."},
      {"socket not active", std::string(texts::kSocketNotActive), "Socket ist nicht aktiv."},
      {"random source", std::string(texts::kRandomUnavailable), "Zufallsquelle nicht verfügbar"},
      {"random source with a reason", texts::RandomUnavailable("Function not implemented"),
       "Zufallsquelle nicht verfügbar: Function not implemented"},
      {"error number", texts::ErrorNumber(1063), "Fehler 1063"},
      {"installed", std::string(texts::kInstallOk), "Service erfolgreich installiert"},
      {"uninstalled", std::string(texts::kUninstallOk), "Service erfolgreich deinstalliert"},
      {"manager", texts::ManagerCannotBeOpened("Zugriff verweigert"),
       "Dienststeuerungs-Manager kann nicht geöffnet werden: Zugriff verweigert"},
      {"install failed", texts::InstallFailed("Vellomir", "kaputt"),
       "Service \"Vellomir\" konnte nicht installiert werden; Fehler: \"kaputt\""},
      {"uninstall failed", texts::UninstallFailed("Vellomir", "kaputt"),
       "Service \"Vellomir\" konnte nicht deinstalliert werden; Fehler: \"kaputt\""},
      {"run failed", texts::ServiceFailed("execute", "kaputt"),
       "Service fehlgeschlagen bei execute:kaputt"},
      {"service exists", std::string(texts::kServiceExists),
       "Der angegebene Dienst ist bereits vorhanden."},
      {"service does not exist", std::string(texts::kServiceDoesNotExist),
       "Der angegebene Dienst ist kein installierter Dienst."},
      {"access denied", std::string(texts::kAccessDenied), "Zugriff verweigert"},
      {"registry value", texts::SettingNotWritten("RootPath"),
       "Fehler beim Setzen der Daten für 'RootPath'"},
      {"systemd refuses", texts::SystemdCannotStart(texts::kPathHasLineBreak),
       "systemd kann kein Programm starten, dessen Pfad einen Zeilenumbruch enthält"},
      {"double quote", std::string(texts::kPathHasDoubleQuote),
       "dessen Pfad ein doppeltes Anführungszeichen enthält"},
      {"single quote", std::string(texts::kPathHasSingleQuote),
       "dessen Pfad ein einfaches Anführungszeichen enthält"},
      {"backslash", std::string(texts::kPathHasBackslash),
       "dessen Pfad einen umgekehrten Schrägstrich enthält"},
      {"control character", std::string(texts::kPathHasControlCharacter),
       "dessen Pfad ein Steuerzeichen enthält"},
      {"not UTF-8", std::string(texts::kPathNotUtf8), "dessen Pfad kein gültiges UTF-8 ist"},
      {"code page", texts::PathOutsideCodePage(1252),
       "Der Pfad der Programmdatei enthält Zeichen, die die ANSI-Codepage 1252 nicht darstellen "
       "kann; der Dienst fände sein Programm nicht"},
  };
  for (const TextCase& c : cases) {
    // Names the row in a failure message, since every row fails at the same line; the trace ends
    // with each pass of the loop.
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT lets the loop go on, so one run reports every text that differs.
    EXPECT_EQ(c.table, c.literal);
  }
}

}  // namespace
