#include "settingvalues.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "kivolicensecore/utils.h"

namespace Kivolicd {

namespace {

enum class Kind { Bool, Number, Port, RevokeCheck, CaBundle, AccessPoint, ServerAddress, Any };

struct Rule {
  const char* key;
  Kind kind;
};

// In the order of the settings template; a unit test keeps the two in step.
const Rule kRules[] = {
    {"terms_and_conditions_accepted", Kind::Bool},
    {"server_addr", Kind::ServerAddress},
    {"ca_bundle_path", Kind::CaBundle},
    {"certificate_revoke_check", Kind::RevokeCheck},
    {"reservation_access_point", Kind::AccessPoint},
    {"reservation_renewal_access_point", Kind::AccessPoint},
    {"reservation_release_access_point", Kind::AccessPoint},
    {"permanent_access_point", Kind::AccessPoint},
    {"login_access_point", Kind::AccessPoint},
    {"usage_access_point", Kind::AccessPoint},
    {"version_query_access_point", Kind::AccessPoint},
    {"tcp_listening_port", Kind::Port},
    {"queue_min_retry_interval", Kind::Number},
    {"queue_max_retry_interval", Kind::Number},
    {"queue_interval_increment", Kind::Number},
    {"execution_stat_leeway_time", Kind::Number},
    {"execution_stat_upload_interval", Kind::Number},
    {"request_timeout", Kind::Number},
    {"on_demand_shutdown_timeout", Kind::Number},
    {"hw_id", Kind::Any},
};

const Rule* findRule(const std::string& key) {
  const auto rule = std::find_if(std::begin(kRules), std::end(kRules),
                                 [&key](const Rule& r) { return key == r.key; });
  return rule == std::end(kRules) ? nullptr : rule;
}

// Decimal digits only, so that no reader of the file sees a sign, blank or
// unit it might take differently.
bool isNumberUpTo(const std::string& text, int64_t maximum) {
  if (text.empty() || text.size() > 10)
    return false;
  int64_t number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9')
      return false;
    number = number * 10 + (c - '0');
  }
  return number <= maximum;
}

bool accepts(Kind kind, const std::string& value) {
  switch (kind) {
    case Kind::Bool:
      return value == "true" || value == "false";
    case Kind::Number:
      return isNumberUpTo(value, INT32_MAX);
    case Kind::Port:
      return isNumberUpTo(value, 65535);
    case Kind::RevokeCheck:
      return value == "strict" || value == "auto" || value == "off";
    case Kind::CaBundle:
      return value == "auto" || KivoLicenseCore::isAbsolutePath(value);
    case Kind::AccessPoint:
      return !value.empty() && value[0] == '/';
    case Kind::ServerAddress:
      return value.empty() || isServerUrl(value);
    case Kind::Any:
      return true;
  }
  return false;
}

const char* expectation(Kind kind) {
  switch (kind) {
    case Kind::Bool:
      return "true or false";
    case Kind::Number:
      return "a whole number from 0 to 2147483647";
    case Kind::Port:
      return "a port number from 0 to 65535";
    case Kind::RevokeCheck:
      return "strict, auto or off";
    case Kind::CaBundle:
      return "an absolute path or auto";
    case Kind::AccessPoint:
      return "a path starting with /";
    case Kind::ServerAddress:
      return "an http:// or https:// URL with a host, or nothing to switch the network off";
    case Kind::Any:
      break;
  }
  return "";
}

}  // namespace

std::vector<std::string> knownSettingKeys() {
  std::vector<std::string> keys;
  for (const Rule& rule : kRules)
    keys.emplace_back(rule.key);
  return keys;
}

bool isKnownSettingKey(const std::string& key) {
  return findRule(key) != nullptr;
}

bool checkSettingValue(const std::string& key, const std::string& value, std::string& error) {
  const Rule* rule = findRule(key);
  if (rule == nullptr) {
    error = "Unknown setting '" + key + "'";
    return false;
  }
  if (accepts(rule->kind, value))
    return true;
  error = "Invalid value '" + value + "' for setting '" + key + "': expected " +
          expectation(rule->kind) + "; nothing was stored";
  return false;
}

bool isServerUrl(const std::string& address) {
  std::string rest;
  for (const char* scheme : {"http://", "https://"}) {
    if (address.compare(0, std::char_traits<char>::length(scheme), scheme) == 0)
      rest = address.substr(std::char_traits<char>::length(scheme));
  }
  const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string::npos)
    return false;
  // A bracketed IPv6 address holds colons of its own.
  const size_t closing = authority[0] == '[' ? authority.find(']') : 0;
  if (closing == std::string::npos)
    return false;
  const size_t colon = authority.find(':', closing);
  const std::string host = authority.substr(0, colon);
  if (host.empty() || host == "[]")
    return false;
  if (colon == std::string::npos)
    return true;
  const std::string port = authority.substr(colon + 1);
  return isNumberUpTo(port, 65535) && port.find_first_not_of('0') != std::string::npos;
}

}  // namespace Kivolicd
