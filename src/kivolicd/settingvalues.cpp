/*
 * Judges settings values by key. A constant table gives each key a kind; checkSettingValue() looks
 * the key up, refuses outer blanks, lets accepts() run the test for the kind, and on refusal takes
 * the wording from expectation(). Server addresses go through isServerAddress(), which cuts the
 * text into host, port and path and passes the pieces to the host and URI helpers. No state
 * changes between calls, so their order does not matter.
 */
#include "settingvalues.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "kivolicensecore/utils.h"
#include "kivolicenseservice/httpsettings.h"

namespace Kivolicd {

namespace {

// A new kind needs a case in both accepts() and expectation(): without one, accepts() refuses all
// its values and expectation() returns an empty text.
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

// Exact, case-sensitive match. The result points into kRules, so it stays valid and is not freed;
// null means an unknown key.
const Rule* findRule(const std::string& key) {
  const auto rule = std::find_if(std::begin(kRules), std::end(kRules),
                                 [&key](const Rule& r) { return key == r.key; });
  return rule == std::end(kRules) ? nullptr : rule;
}

// Decimal digits only, so that no reader of the file sees a sign, blank or
// unit it might take differently; judged by the value, leading zeros and all.
bool isNumberUpTo(const std::string& text, int64_t maximum) {
  if (text.empty())
    return false;
  int64_t number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9')
      return false;
    // Testing the limit after each digit keeps the number within int64_t however long the text is.
    // With the limit 65535, "65536" grows 6, 65, 655, 6553, 65536 and fails at the last digit,
    // while leading zeros leave it at 0.
    number = number * 10 + (c - '0');
    if (number > maximum)
      return false;
  }
  return true;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Every character of `text` an unreserved one, a sub-delimiter, one of
// `extra`, or part of a "%" and two hex digits.
bool isUriText(const std::string& text, const char* extra) {
  static const std::string kPlain =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&'()*+,;=";
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // In "host%2" the '%' is at index 4, and 4 + 2 reaches the size 6: the text is refused
      // before text[i + 2] is read.
      if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2]))
        return false;
      i += 2;
    } else if (kPlain.find(text[i]) == std::string::npos &&
               std::char_traits<char>::find(extra, std::char_traits<char>::length(extra),
                                            text[i]) == nullptr) {
      return false;
    }
  }
  return true;
}

// A number from 0 to 255 without leading zeros.
bool isDecimalOctet(const std::string& text) {
  // "0" passes by its length, "00" and "01" do not.
  return isNumberUpTo(text, 255) && (text.size() == 1 || text[0] != '0');
}

bool isIpv4(const std::string& text) {
  const std::vector<std::string> parts = KivoLicenseCore::split(text, '.');
  // The last-character test refuses "1.2.3.4." even if split() yields no empty part for the final
  // dot.
  return parts.size() == 4 && text.back() != '.' &&
         std::all_of(parts.begin(), parts.end(), isDecimalOctet);
}

// Eight groups of one to four hex digits (the last two may be an IPv4
// address), or fewer around one "::".
bool isIpv6(const std::string& text) {
  const size_t gap = text.find("::");
  // Searching from gap + 1 also finds an overlapping pair, so ":::" is refused like "1::2::3".
  if (gap != std::string::npos && text.find("::", gap + 1) != std::string::npos)
    return false;
  int groups = 0;
  // Adds the groups of one side to `groups`; false when a group is malformed. An empty side is
  // fine, as in "::1". Only the side that ends the address (`last`) may close with an IPv4
  // address.
  const auto countGroups = [&groups](const std::string& part, bool last) {
    if (part.empty())
      return true;
    size_t start = 0;
    while (true) {
      const size_t colon = part.find(':', start);
      const std::string group = part.substr(start, colon - start);
      if (colon == std::string::npos && last && isIpv4(group)) {
        groups += 2;
        return true;
      }
      // The empty-group test catches a single colon at either end: "1:" gives "1" and then an
      // empty group.
      if (group.empty() || group.size() > 4 || !std::all_of(group.begin(), group.end(), isHexDigit))
        return false;
      ++groups;
      if (colon == std::string::npos)
        return true;
      start = colon + 1;
    }
  };
  if (gap == std::string::npos)
    return countGroups(text, true) && groups == 8;
  // At most seven, because "::" itself stands for at least one group of zeros.
  return countGroups(text.substr(0, gap), false) && countGroups(text.substr(gap + 2), true) &&
         groups <= 7;
}

// A bracketed IPv6 address, an IPv4 address, or a registered name; a host of
// digits and dots only is taken as an IPv4 address.
bool isUriHost(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return isIpv6(host.substr(1, host.size() - 2));
  if (host.empty())
    return false;
  if (host.find_first_not_of("0123456789.") == std::string::npos)
    return isIpv4(host);
  return isUriText(host, "");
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
      // The empty value has to be let in here, since isServerAddress() refuses an empty host.
      return value.empty() || isServerAddress(value);
    case Kind::Any:
      return true;
  }
  return false;
}

// Completes "expected ..." in the message of checkSettingValue(), so each text must match what
// accepts() tests. Kind::Any needs none, as accepts() refuses no value of it.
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
      return "a host name or IP address, optionally after http:// or https:// and followed by "
             "a port from 1 to 65535 and a path, or nothing to switch the network off";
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

// `error` is written only on refusal. The blank test precedes the kind, so it binds "hw_id" too.
bool checkSettingValue(const std::string& key, const std::string& value, std::string& error) {
  const Rule* rule = findRule(key);
  if (rule == nullptr) {
    error = "Unknown setting '" + key + "'";
    return false;
  }
  // The settings file is read back trimmed: such a value would change.
  if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) {
    error = "Invalid value '" + value + "' for setting '" + key +
            "': blanks at its start or end are not kept; nothing was stored";
    return false;
  }
  if (accepts(rule->kind, value))
    return true;
  error = "Invalid value '" + value + "' for setting '" + key + "': expected " +
          expectation(rule->kind) + "; nothing was stored";
  return false;
}

bool isServerAddress(const std::string& address) {
  const std::string rest = address.substr(KivoLicenseService::httpSchemeLength(address));
  const size_t slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  const std::string path = slash == std::string::npos ? std::string() : rest.substr(slash);
  // The port follows the last colon outside the brackets of an IPv6 address.
  const size_t closing = authority.rfind(']');
  const size_t colon = authority.find(':', closing == std::string::npos ? 0 : closing);
  const std::string host = authority.substr(0, colon);
  // The host allows no '@', and neither host nor path a '?' or '#', which rules out user, query
  // and fragment.
  if (!isUriHost(host) || !isUriText(path, "/:@"))
    return false;
  if (colon == std::string::npos)
    return true;
  const std::string port = authority.substr(colon + 1);
  // "08443" passes by its value; "00000" fails the second test, and the empty port of "host:" the
  // first.
  return isNumberUpTo(port, 65535) && port.find_first_not_of('0') != std::string::npos;
}

}  // namespace Kivolicd
