#include "kivolicensecore/licdsetup.h"

#include <cstddef>
#include <map>
#include <set>
#include <utility>

#include "kivolicensecore/logger.h"
#include "kivolicensecore/platformwords.h"
#include "kivolicensecore/printabletext.h"
#include "kivolicensecore/secretnames.h"
#include "kivolicensecore/serviceprotocol.h"
#include "kivolicensecore/sha256.h"
#include "kivolicensecore/utils.h"

#ifndef KIVO_DEFAULT_SERVER_ADDR
#error "KIVO_DEFAULT_SERVER_ADDR must name the default license server address"
#endif

namespace KivoLicenseCore {

namespace {

constexpr char kLogTag[] = "licdsetup";

struct TemplateSetting {
  const char* key;
  const char* defaultValue;
  const char* type;
  const char* title;
  const char* description;  // lines separated by "\n", each becomes a comment
};

// Order and defaults are part of the file format the service shares with us.
const TemplateSetting kTemplateSettings[] = {
    {"terms_and_conditions_accepted", "false", "bool", "Terms and conditions",
     "Set to true once you have read and accepted the terms and conditions\n"
     "published on the Kivo terms web page."},
    {"server_addr", KIVO_DEFAULT_SERVER_ADDR, "string", "License server address",
     "Local or cloud license server as an IP address or URL, optionally\n"
     "followed by \":\" and a port. Leave it empty to turn off all network\n"
     "use; then only local licenses are served."},
    {"ca_bundle_path", "auto", "string", "CA bundle", caBundleDescription()},
    {"certificate_revoke_check", "auto", "string", "Certificate revocation check",
     "\"strict\": check revocation and fetch the lists from the distribution\n"
     "points the certificate authority names. \"auto\": skip the check when\n"
     "those points are missing or offline. \"off\": no check. Windows only."},
    {"reservation_access_point", "/api/v2/reservations", "string", "Reservation access point",
     "Server REST path for ordinary license reservations."},
    {"reservation_renewal_access_point", "/api/v2/reservations/extend", "string",
     "Reservation renewal access point", "Server REST path for renewing reservations."},
    {"reservation_release_access_point", "/api/v2/reservations/release", "string",
     "Reservation release access point", "Server REST path for releasing reservations."},
    {"permanent_access_point", "/api/v2/reservations/long-term", "string",
     "Long-term reservation access point", "Server REST path for long-term reservations."},
    {"login_access_point", "/api/v2/login", "string", "Login access point",
     "Server REST path for signing in to a Kivo Account."},
    {"usage_access_point", "/api/v2/usage-upload", "string", "Usage access point",
     "Server REST path for uploading usage data."},
    {"version_query_access_point", "/api/v2/ping", "string", "Version query access point",
     "Server REST path for asking the server's version."},
    {"tcp_listening_port", "0", "int (max 65535)", "Listening port",
     "Local TCP port of the service. 0 lets the operating system pick a\n"
     "free port; any other value fixes it."},
    {"queue_min_retry_interval", "1000", "int, milliseconds", "Shortest retry interval",
     "Time before queued requests are sent again while the server is busy."},
    {"queue_max_retry_interval", "10000", "int, milliseconds", "Longest retry interval",
     "Upper bound of the retry interval, which grows by\n"
     "queue_interval_increment after every attempt."},
    {"queue_interval_increment", "1000", "int, milliseconds", "Retry interval increment",
     "Added to the retry interval after each reservation attempt."},
    {"execution_stat_leeway_time", "1000", "int, milliseconds", "Usage statistics leeway",
     "An application started again within this time after its usage entry\n"
     "was closed continues that entry. 0 turns this off."},
    {"execution_stat_upload_interval", "86400", "int, seconds", "Usage statistics upload interval",
     "How often the usage statistics of applications holding reservations\n"
     "are uploaded. The default is one day."},
    {"request_timeout", "60", "int, seconds", "Request timeout",
     "Longest time one network transfer may take. 0 means no limit."},
    {"on_demand_shutdown_timeout", "60", "int, seconds", "On-demand idle timeout",
     "A service started on demand stops after being idle this long."},
    {"hw_id", "", "string, filled automatically", "Hardware id",
     "Identifies this machine. Computed on first use; clear it to have a\n"
     "new one computed."},
};

// "" when no digest can be computed.
std::string newHardwareId() {
  std::string digest;
  std::string error;
  if (!sha256(createUuid(), digest, error)) {
    Logger::instance().error(kLogTag, "Cannot compute a hardware id: %s", error.c_str());
    return std::string();
  }
  return toHex(reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
}

// Why a source entry is not migrated; null when it is. Keys and values
// reach log lines, replies and the terminal later: a control character
// there is not a setting anyone meant to keep. A tab inside a value is
// ordinary text; no key has one.
const char* migrationRefusal(const std::string& key, const std::string& value) {
  if (holdsControlCharacter(key, ControlCharacters::kAsciiAndC1))
    return "its name holds control characters";
  if (holdsControlCharacter(value, ControlCharacters::kAsciiAndC1, "\t"))
    return "its value holds control characters";
  return nullptr;
}

// Drops the source entries that are not migrated, each with a WARNING, and
// fails with an ERROR line per forced key the source does not yield: the
// user asked for that key to be taken over.
bool keepMigratable(IniSections& source, const std::set<std::string>& forced) {
  Logger& logger = Logger::instance();
  std::map<std::string, const char*> forcedRefusals;
  for (const std::string& key : forced)
    forcedRefusals[key] = "the source file does not hold it";
  for (auto& section : source) {
    for (auto entry = section.second.begin(); entry != section.second.end();) {
      const char* refusal = migrationRefusal(entry->first, entry->second);
      const auto forcedKey = forcedRefusals.find(entry->first);
      if (forcedKey != forcedRefusals.end() && (refusal == nullptr || forcedKey->second != nullptr))
        forcedKey->second = refusal;
      if (refusal == nullptr) {
        ++entry;
        continue;
      }
      logger.warning(kLogTag, "Not migrating '%s': %s", entry->first.c_str(), refusal);
      entry = section.second.erase(entry);
    }
  }
  bool ok = true;
  for (const auto& key : forcedRefusals) {
    if (key.second != nullptr) {
      logger.error(kLogTag, "Forced key '%s' cannot be migrated: %s", key.first.c_str(),
                   key.second);
      ok = false;
    }
  }
  return ok;
}

// An emptied file (truncated, or saved blank) holds no settings to keep;
// taken as it is, every key would read as unknown from then on. A file
// that cannot be read is left for the parse to report.
bool isBlankFile(const std::string& path) {
  std::string content;
  std::string error;
  if (!readRegularFile(path, content, error))
    return false;
  trim(content);
  return content.empty();
}

// What migrating `source` changes in the settings `current`, into `updates`:
// the keys `current` lacks, and the `forced` ones whose value differs. Only
// what the merge changes is written; a section `current` lacks is created
// even when empty.
void mergeMigrated(const IniSections& source, const std::set<std::string>& forced,
                   const IniSections& current, IniSections& updates) {
  for (const auto& section : source) {
    const auto existing = current.find(section.first);
    IniEntries changes;
    for (const auto& entry : section.second) {
      const bool present = existing != current.end() && existing->second.count(entry.first) != 0;
      if (!present ||
          (forced.count(entry.first) != 0 && existing->second.at(entry.first) != entry.second)) {
        changes.insert(entry);
      }
    }
    if (!changes.empty() || existing == current.end()) {
      updates[section.first] = std::move(changes);
    }
  }
}

}  // namespace

const char kLicdSection[] = "KivoLicenseDaemon";

std::string userDataDirectory() {
  return appDataDir() + kPathSeparator + "Kivo" + kPathSeparator;
}

std::string serviceDataDirectory() {
  return userDataDirectory() + "kivolicd" + kPathSeparator;
}

std::string defaultSettingsFilePath() {
  return serviceDataDirectory() + kSettingsFileName;
}

LicdSetup::LicdSetup(std::string settingsFilePath)
    : settingsFilePath_(std::move(settingsFilePath)), iniFile_(settingsFilePath_) {}

LicdSetup::~LicdSetup() = default;

bool LicdSetup::init() {
  if (initialized) {
    return true;
  }
  if (!getServiceInfo()) {
    return false;
  }
  return Settings::init();
}

bool LicdSetup::getServiceInfo() {
  Logger& logger = Logger::instance();
  const bool missing = !fileExists(settingsFilePath_);
  if (missing || isBlankFile(settingsFilePath_)) {
    logger.info(kLogTag, missing ? "Settings file does not exist, creating new default settings"
                                 : "Settings file is empty, creating new default settings");
    if (!writeDefaultSettings()) {
      return false;
    }
  }
  if (!iniFile_.parseSection(kLicdSection, values)) {
    logger.error(kLogTag, "Failed to parse settings from: %s", settingsFilePath_.c_str());
    return false;
  }

  const std::string host = osName() + "-" + architecture();
  values["host_os"] = host;
  logger.info(kLogTag, "Host: %s", host.c_str());

  if (logger.logLevel() >= DEBUG) {
    for (const auto& entry : values) {
      const char* shown = isSecretKey(entry.first) ? kSecretMask : entry.second.c_str();
      KIVO_LOG_DEBUG("Setting '%s' to value '%s'", entry.first.c_str(), shown);
    }
  }

  std::string& serverAddress = values["server_addr"];
  serverAddress = removeTrailingSlash(serverAddress);

  if (getValue("hw_id").empty()) {
    // Without a digest the id stays empty and the next init tries again.
    const std::string id = newHardwareId();
    if (!id.empty())
      setHardwareId(id);
  }
  return true;
}

std::string LicdSetup::defaultSettingsText() {
  std::string text = "\n[";
  text += kLicdSection;
  text +=
      "]\n"
      "############\n"
      "# Kivo License Service: global settings\n"
      "# Values set here take precedence over the service's built-in defaults.\n"
      "#\n"
      "## Note! Do not use any whitespaces within the values!\n"
      "\n";
  for (const TemplateSetting& setting : kTemplateSettings) {
    text += "###################\n# ";
    text += setting.title;
    text += "\n";
    for (const std::string& line : split(setting.description, '\n')) {
      text += "# " + line + "\n";
    }
    text += "# Type: ";
    text += setting.type;
    text += "\n";
    text += setting.key;
    text += "=";
    text += setting.defaultValue;
    text += "\n\n";
  }
  text += "[/";
  text += kLicdSection;
  text += "]\n";
  return text;
}

bool LicdSetup::writeDefaultSettings() {
  // A bare file name lives in the working directory; there is nothing to create.
  std::string directory = parentDirectory(settingsFilePath_);
  if (directory == settingsFilePath_) {
    directory = ".";
  }
  if (!fileExists(directory) && !createDirectories(directory)) {
    Logger::instance().error(kLogTag, "Failed to create settings directory %s", directory.c_str());
    return false;
  }
  std::string error;
  if (!writeFileAtomically(settingsFilePath_, toNativeLineEnds(defaultSettingsText()), error,
                           kPrivateFileMode)) {
    Logger::instance().error(kLogTag, "Failed to create settings file %s",
                             settingsFilePath_.c_str());
    return false;
  }
  KIVO_LOG_DEBUG("New default settings written to: %s", settingsFilePath_.c_str());
  return true;
}

bool LicdSetup::updateSetting(const std::string& key, const std::string& input, UpdateMode mode) {
  // init() drops one trailing "/" of the address it reads: stored without
  // any, the address is the same after a restart.
  std::string value = input;
  while (key == "server_addr" && !value.empty() && value.back() == '/')
    value.pop_back();
  const char* shown = isSecretKey(key) ? kSecretMask : value.c_str();
  if (mode == Persistent && !iniFile_.writeSection(kLicdSection, IniEntries{{key, value}})) {
    Logger::instance().error(kLogTag,
                             "Persistent settings update failed for key: '%s' with value: '%s'",
                             key.c_str(), shown);
    return false;
  }
  setValue(key, value);
  Logger::instance().info(kLogTag, "Settings updated for key: '%s' with value: '%s'", key.c_str(),
                          shown);
  return true;
}

void LicdSetup::setHardwareId(const std::string& id) {
  Logger::instance().info(kLogTag, "Setting new hardware id value to '%s'", id.c_str());
  std::string content;
  if (readTextFile(settingsFilePath_, content)) {
    std::string text;
    for (const std::string& line : split(content, '\n')) {
      if (line.compare(0, 6, "hw_id=") == 0) {
        text += "hw_id=" + id;
      } else {
        text += line;
      }
      text += '\n';
    }
    // Through a temporary file, so a failed write cannot cost the user the
    // rest of the settings; the id then lives in memory only. An unchanged
    // text is not written: the service rereads the file whenever it is
    // replaced.
    std::string error;
    if (text != content && !writeFileAtomically(settingsFilePath_, toNativeLineEnds(text), error)) {
      Logger::instance().error(kLogTag, "Failed to store hardware id in %s: %s",
                               settingsFilePath_.c_str(), error.c_str());
    }
  }
  updateSetting("hw_id", id, MemoryOnly);
}

bool LicdSetup::migrateSettings(const std::string& sourcePath, const std::string& destinationPath,
                                const std::vector<std::string>& forcedKeys) {
  Logger& logger = Logger::instance();
  if (!fileExists(sourcePath)) {
    logger.warning(kLogTag, "Unable to migrate settings, source settings file does not exist: %s",
                   sourcePath.c_str());
    return false;
  }
  if (!fileExists(destinationPath)) {
    logger.warning(kLogTag,
                   "Unable to migrate settings, destination settings file does not exist: %s",
                   destinationPath.c_str());
    return false;
  }
  IniSections source;
  if (!IniFileParser(sourcePath).parseLegacyText(source)) {
    logger.error(kLogTag, "Failed to parse source settings from: %s", sourcePath.c_str());
    return false;
  }
  std::set<std::string> forced;
  for (const std::string& key : forcedKeys) {
    if (!key.empty())
      forced.insert(key);
  }
  if (!keepMigratable(source, forced))
    return false;
  IniFileParser destinationFile(destinationPath);
  IniSections destination;
  if (!destinationFile.parse(destination)) {
    logger.error(kLogTag, "Failed to parse destination settings from: %s", destinationPath.c_str());
    return false;
  }

  // Merged into the destination as it is under the lock of every persisted
  // set, and written in one replacement: a set acknowledged meanwhile is
  // neither undone nor half merged.
  const auto merge = [&source, &forced](const IniSections& current, IniSections& updates,
                                        std::string&) {
    mergeMigrated(source, forced, current, updates);
    return true;
  };
  if (!destinationFile.writeSections(merge)) {
    logger.error(kLogTag, "Failed migrate settings to: %s", destinationPath.c_str());
    return false;
  }
  logger.info(kLogTag, "Settings migrated from '%s' to: %s", sourcePath.c_str(),
              destinationPath.c_str());
  return true;
}

}  // namespace KivoLicenseCore
