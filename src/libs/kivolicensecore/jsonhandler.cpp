#include "kivolicensecore/jsonhandler.h"

#include <cmath>
#include <exception>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "kivolicensecore/logger.h"

namespace KivoLicenseCore {
namespace JsonHandler {

namespace {

constexpr char kLogTag[] = "jsonhandler";

using nlohmann::json;

// "a.b" -> a, b; ".a" -> "", a; "a..b" -> a, "", b; "a." -> a; "" -> nothing.
std::vector<std::string> splitKeyPath(const std::string& keyPath) {
  std::vector<std::string> components;
  std::string::size_type start = 0;
  while (start < keyPath.size()) {
    const std::string::size_type dot = keyPath.find('.', start);
    if (dot == std::string::npos) {
      components.push_back(keyPath.substr(start));
      break;
    }
    components.push_back(keyPath.substr(start, dot - start));
    start = dot + 1;
  }
  return components;
}

// Read-only walk; null when a component is missing or a value on the way is
// not an object.
const json* findEntry(const json& value, const std::string& keyPath) {
  const json* current = &value;
  for (const std::string& component : splitKeyPath(keyPath)) {
    if (!current->is_object()) {
      return nullptr;
    }
    const auto it = current->find(component);
    if (it == current->end()) {
      return nullptr;
    }
    current = &*it;
  }
  return current;
}

// The parser's message ends in "; last read: '<text>'", which quotes the
// input, and a reply may hold a token or a password; everything from there
// on is left out of the log.
std::string withoutQuotedInput(const char* what) {
  std::string message = what;
  const std::string::size_type quote = message.find("; last read:");
  if (quote != std::string::npos) {
    message.erase(quote);
  }
  return message;
}

void logGetError(const char* what) {
  Logger::instance().error(kLogTag, "Error getting entry from JSON: %s", what);
}

template <typename T>
bool getTypedEntry(const json& value, const std::string& keyPath, T& out) {
  try {
    const json* entry = findEntry(value, keyPath);
    if (entry == nullptr) {
      return false;
    }
    T converted = entry->get<T>();
    out = std::move(converted);
    return true;
  } catch (const std::exception& e) {
    logGetError(e.what());
  } catch (...) {
    logGetError("unknown exception");
  }
  return false;
}

void setTextEntry(json& value, const std::string& keyPath, const std::string& v) {
  try {
    const std::vector<std::string> components = splitKeyPath(keyPath);
    if (components.empty()) {
      // Storing a text in place of the whole document would destroy it.
      Logger::instance().error(kLogTag, "Error setting entry in JSON: %s", "empty key path");
      return;
    }
    if (!value.is_null() && !value.is_object()) {
      // The library refuses member access on such a value; leave it intact.
      Logger::instance().error(
          kLogTag, "Error setting entry in JSON: %s",
          ("cannot set member '" + components.front() + "' of a " + value.type_name()).c_str());
      return;
    }
    json* current = &value;
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
      json& member = (*current)[components[i]];
      if (!member.is_object()) {
        member = json::object();
      }
      current = &member;
    }
    (*current)[components.back()] = v;
  } catch (const std::exception& e) {
    Logger::instance().error(kLogTag, "Error setting entry in JSON: %s", e.what());
  } catch (...) {
    Logger::instance().error(kLogTag, "Error setting entry in JSON: %s", "unknown exception");
  }
}

}  // namespace

json parse(const std::string& text) {
  if (text.empty()) {
    return json();
  }
  try {
    return json::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    Logger::instance().error(kLogTag, "Error parsing JSON: %s",
                             withoutQuotedInput(e.what()).c_str());
  } catch (...) {
    Logger::instance().error(kLogTag, "Error parsing JSON: %s", "unknown exception");
  }
  return json();
}

std::string dump(const json& value, uint8_t indent) {
  try {
    if (indent > 0) {
      return value.dump(indent, ' ', /*ensure_ascii=*/false, json::error_handler_t::strict);
    }
    return value.dump(-1, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
  } catch (const std::exception& e) {
    Logger::instance().error(kLogTag, "Error dumping JSON: %s", e.what());
  } catch (...) {
    Logger::instance().error(kLogTag, "Error dumping JSON: %s", "unknown exception");
  }
  return std::string();
}

bool getEntry(const json& value, const std::string& keyPath, std::string& out) {
  return getTypedEntry(value, keyPath, out);
}

bool getEntry(const json& value, const std::string& keyPath, int32_t& out) {
  try {
    const json* entry = findEntry(value, keyPath);
    if (entry != nullptr && entry->is_number_float()) {
      // Converting a double outside the 32-bit range is undefined behaviour;
      // refuse it like a value of the wrong type.
      const double d = entry->get<double>();
      if (std::isnan(d) || d <= -2147483649.0 || d >= 2147483648.0) {
        logGetError(("number " + entry->dump() + " does not fit a 32-bit integer").c_str());
        return false;
      }
    }
  } catch (const std::exception& e) {
    logGetError(e.what());
    return false;
  }
  return getTypedEntry(value, keyPath, out);
}

bool getEntry(const json& value, const std::string& keyPath, bool& out) {
  return getTypedEntry(value, keyPath, out);
}

void setEntry(json& value, const std::string& keyPath, const char* v) {
  setTextEntry(value, keyPath, v != nullptr ? std::string(v) : std::string());
}

void setEntry(json& value, const std::string& keyPath, const std::string& v) {
  setTextEntry(value, keyPath, v);
}

}  // namespace JsonHandler
}  // namespace KivoLicenseCore
