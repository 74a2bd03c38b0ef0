#ifndef KIVOLICD_SETTINGVALUES_H_
#define KIVOLICD_SETTINGVALUES_H_

#include <string>
#include <vector>

// What the service accepts for each key of its settings file. Pure and
// thread safe; nothing here logs or throws.
namespace Kivolicd {

// The keys of the settings template, in its order.
std::vector<std::string> knownSettingKeys();

// True when `key` is a key of the settings template.
bool isKnownSettingKey(const std::string& key);

// True when `value` is of the type and in the range of the known key `key`:
// booleans "true" or "false"; whole numbers in decimal digits, 0 to
// 2147483647 ("tcp_listening_port": 0 to 65535), judged by their value;
// "certificate_revoke_check" one of "strict", "auto", "off";
// "ca_bundle_path" an absolute path or "auto"; access points a path starting
// with "/"; "server_addr" empty (no network) or isServerAddress(); "hw_id"
// anything. A value with a blank at its start or end is refused for every
// key, as the settings file would not keep it. Otherwise false with `error`
// saying what the key takes. An unknown key is false too.
bool checkSettingValue(const std::string& key, const std::string& value, std::string& error);

// True when `address` is a host (a registered name, an IPv4 address or an
// IPv6 address in brackets, in URI syntax), optionally after "http://" or
// "https://", with an optional port from 1 to 65535 and an optional path;
// nothing else (no user, query or fragment, no blank, no byte outside
// ASCII).
bool isServerAddress(const std::string& address);

}  // namespace Kivolicd

#endif  // KIVOLICD_SETTINGVALUES_H_
