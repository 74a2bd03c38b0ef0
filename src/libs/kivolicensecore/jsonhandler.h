#ifndef KIVOLICENSECORE_JSONHANDLER_H_
#define KIVOLICENSECORE_JSONHANDLER_H_

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

// JSON helpers that never let a library exception out: failures become one
// ERROR line (tag "jsonhandler") and a neutral result. Key paths name nested
// object members separated by "."; components never index arrays. Stateless.
namespace KivoLicenseCore {
namespace JsonHandler {

// Null for "" (silently) and for invalid JSON ("Error parsing JSON: %s").
nlohmann::json parse(const std::string& text);
// indent > 0: pretty, strict UTF-8 (invalid UTF-8 gives "" and
// "Error dumping JSON: %s"); indent 0: compact, invalid UTF-8 replaced.
std::string dump(const nlohmann::json& value, uint8_t indent);

// True when the member exists and has the wanted type; `out` untouched
// otherwise. A missing member is silent; a wrong type logs
// "Error getting entry from JSON: %s".
bool getEntry(const nlohmann::json& value, const std::string& keyPath, std::string& out);
bool getEntry(const nlohmann::json& value, const std::string& keyPath, int32_t& out);
bool getEntry(const nlohmann::json& value, const std::string& keyPath, bool& out);

// Stores the string `v` at `keyPath`, creating or replacing objects on the way.
void setEntry(nlohmann::json& value, const std::string& keyPath, const char* v);
void setEntry(nlohmann::json& value, const std::string& keyPath, const std::string& v);

}  // namespace JsonHandler
}  // namespace KivoLicenseCore

#endif  // KIVOLICENSECORE_JSONHANDLER_H_
