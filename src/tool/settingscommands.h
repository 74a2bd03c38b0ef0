#ifndef KIVOLICENSETOOL_SETTINGSCOMMANDS_H_
#define KIVOLICENSETOOL_SETTINGSCOMMANDS_H_

#include <string>

#include "kivolicenseclient/licenseclient.h"

namespace KivoLicenseTool {

// One "get_settings" / "set_settings" request. Print only a connection error
// (and an empty line); the caller prints `out`.
bool getServiceSetting(const std::string& key, std::string& out);
bool setServiceSetting(const std::string& key, const std::string& value,
                       KivoLicenseClient::SettingPersistence persistence, std::string& out);
// Merges `sourcePath` into the user's settings file; prints nothing.
bool migrateSettingsCommand(const std::string& sourcePath, const std::string& keyList);

// The argument checks and printing of "--settings", "--get-server-address",
// "--set-server-address" and "--migrate-settings"; `argv[1]` is the action.
// Return the exit status or end through fatal().
int settingsAction(int argc, char** argv);
int getServerAddressAction();
int setServerAddressAction(int argc, char** argv);
int migrateSettingsAction(int argc, char** argv);

}  // namespace KivoLicenseTool

#endif  // KIVOLICENSETOOL_SETTINGSCOMMANDS_H_
