/*
 * Carries out the settings actions of the command line. The action functions check the argument
 * count and the encoding first and end through fatal() when something is wrong, so a bad command
 * line sends no request. Reads and writes then go through getServiceSetting() and
 * setServiceSetting(), whose client connects only as the request goes out; the action prints the
 * text they leave in `out` and turns their result into 0 or 1. Migration takes another path: it
 * works on the settings file and opens no client here.
 */
#include "settingscommands.h"

#include <string>
#include <vector>

#include "kivolicensecore/licdsetup.h"
#include "kivolicensecore/printabletext.h"
#include "kivolicensecore/utils.h"
#include "output.h"
#include "serviceconnection.h"

namespace KivoLicenseTool {

namespace {

// The same key that the status report reads from the settings file; the two must stay equal.
constexpr char kServerAddressKey[] = "server_addr";

using KivoLicenseClient::SettingPersistence;

// An overload beside exitStatus(int) from output.h: a bool argument selects this one, an int the
// other. This one does not look for lost output; main() does that with the status it gets from
// run().
int exitStatus(bool ok) {
  return ok ? 0 : 1;
}

// The persistence word of "--settings set": y or yes, n, no or none, in any
// ASCII case. False for any other word.
bool parsePersistenceWord(const std::string& word, SettingPersistence& persistence) {
  // "YES" is lowered to "yes" and gives Persistent.
  const std::string lowered = KivoLicenseCore::toLower(word);
  if (lowered == "yes" || lowered == "y") {
    persistence = SettingPersistence::Persistent;
    return true;
  }
  // A word left out arrives here as an empty string and means MemoryOnly. The literal word "none"
  // matches neither list and is refused.
  if (lowered == "no" || lowered == "n" || lowered.empty()) {
    persistence = SettingPersistence::MemoryOnly;
    return true;
  }
  return false;
}

// The service keeps these texts in its settings file, read by other programs
// as UTF-8; refused before anything is sent or written.
void requireUtf8(const std::string& text, const std::string& what) {
  // fatal() does not return, so code after a call to this function can rely on valid UTF-8.
  if (!KivoLicenseCore::isValidUtf8(text)) {
    fatal("Invalid " + what + ": the text is not valid UTF-8");
  }
}

}  // namespace

bool getServiceSetting(const std::string& key, std::string& out) {
  // `out` is passed twice on purpose: the client writes its reply or error into it through the
  // capture, and the wrapper prints and clears that same string when the connection failed.
  return withServiceClientConnectingOnSend(
      out, [&](KivoLicenseClient::LicenseClient& client) { return client.getSetting(key, out); });
}

bool setServiceSetting(const std::string& key, const std::string& value,
                       SettingPersistence persistence, std::string& out) {
  return withServiceClientConnectingOnSend(out, [&](KivoLicenseClient::LicenseClient& client) {
    return client.setSetting(key, value, persistence, out);
  });
}

bool migrateSettingsCommand(const std::string& sourcePath, const std::string& keyList) {
  // "a,b" forces the keys a and b.
  const std::vector<std::string> forcedKeys = KivoLicenseCore::split(keyList, ',');
  return KivoLicenseCore::LicdSetup::migrateSettings(
      sourcePath, KivoLicenseCore::defaultSettingsFilePath(), forcedKeys);
}

int settingsAction(int argc, char** argv) {
  // argc counts the program and the action too: "--settings get request_timeout" gives 4, the
  // least that holds a word and a key.
  if (argc < 4) {
    fatal("Too few arguments for option --settings");
  }
  const std::string word = argv[2];
  const std::string key = argv[3];
  // An empty key matches neither branch and ends at the last fatal().
  if (word == "get" && !key.empty()) {
    requireUtf8(key, "settings key");
    std::string out;
    // After a failed connection the error is already printed and `out` is empty, so the line
    // printed next is blank.
    const bool ok = getServiceSetting(key, out);
    printLine(out);
    return exitStatus(ok);
  }
  if (word == "set" && !key.empty()) {
    // The value and the persistence word are optional: "--settings set request_timeout" alone
    // sends an empty value with MemoryOnly, while "... 60 Y" sends "60" with Persistent.
    const std::string value = argc > 4 ? argv[4] : "";
    requireUtf8(key, "settings key");
    requireUtf8(value, "settings value");
    SettingPersistence persistence = SettingPersistence::MemoryOnly;
    if (!parsePersistenceWord(argc > 5 ? argv[5] : "", persistence)) {
      // Rejected before any connection, so a typo never changes a setting.
      fatal(
          "Invalid argument for settings persistence. Supported values are 'y|yes' and "
          "'n|no'.");
    }
    std::string out;
    const bool ok = setServiceSetting(key, value, persistence, out);
    printLine(out);
    return exitStatus(ok);
  }
  fatal("Invalid arguments for option --settings");
}

int getServerAddressAction() {
  std::string out;
  const bool ok = getServiceSetting(kServerAddressKey, out);
  printLine(out);
  return exitStatus(ok);
}

int setServerAddressAction(int argc, char** argv) {
  if (argc < 3) {
    fatal("Too few arguments for option --set-server-address");
  }
  requireUtf8(argv[2], "server address");
  std::string out;
  // Asks for Persistent each time, unlike "--settings set", which needs the word for it.
  const bool ok =
      setServiceSetting(kServerAddressKey, argv[2], SettingPersistence::Persistent, out);
  printLine(out);
  return exitStatus(ok);
}

int migrateSettingsAction(int argc, char** argv) {
  if (argc < 3) {
    fatal("Too few arguments for option --migrate-settings");
  }
  // The path only names a file to read, so it is not held to UTF-8 as the keys are.
  const std::string sourcePath = argv[2];
  const std::string keyList = argc > 3 ? argv[3] : "";
  requireUtf8(keyList, "list of settings keys");
  if (!migrateSettingsCommand(sourcePath, keyList)) {
    fatal("Failed to migrate settings from: " +
          KivoLicenseCore::escapeControlCharacters(sourcePath));
  }
  return 0;
}

}  // namespace KivoLicenseTool
