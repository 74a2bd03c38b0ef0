// Reply parsing: arbitrary bytes through JsonHandler as the client reads a
// service reply and the login reads the server's answer. Nothing may throw
// or crash. The same bytes, stored as a text, go through both dumps: checked
// against a UTF-8 validator of this file's own, the pretty dump is empty
// exactly for invalid UTF-8, and the compact one always parses back, giving
// the text unchanged exactly when it is valid.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzzcheck.h"
#include "kivolicensecore/jsonhandler.h"
#include "kivolicensecore/logger.h"

namespace {

namespace Json = KivoLicenseCore::JsonHandler;

using KivoFuzz::check;

// UTF-8 as JSON texts must hold it: no overlong forms, no surrogates,
// nothing beyond U+10FFFF.
bool isValidUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      low = lead == 0xE0 ? 0xA0 : 0x80;
      high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      low = lead == 0xF0 ? 0x90 : 0x80;
      high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
      return false;
    }
    if (i + length > text.size()) {
      return false;
    }
    for (size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) {
        return false;
      }
    }
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KivoLicenseCore::Logger::instance().disableOutputs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const nlohmann::json reply = Json::parse(text);

  std::string version;
  std::string message;
  std::string jwt;
  bool success = false;
  int32_t code = 0;
  Json::getEntry(reply, "service_response.service_version", version);
  Json::getEntry(reply, "service_response.status.success", success);
  Json::getEntry(reply, "service_response.status.code", code);
  Json::getEntry(reply, "jwt", jwt);
  if (Json::getEntry(reply, "service_response.status.message", message)) {
    check(isValidUtf8(message), "a parsed text is valid UTF-8");
  }

  // Raw bytes, which may be any UTF-8 or none, as a text to send.
  const bool valid = isValidUtf8(text);
  nlohmann::json copy;
  Json::setEntry(copy, "m", text);
  std::string back;
  check(Json::getEntry(Json::parse(Json::dump(copy, 0)), "m", back), "compact dump parses");
  check((back == text) == valid, "the compact dump keeps exactly the valid texts");
  check(isValidUtf8(back), "the compact dump gives valid UTF-8");
  check(Json::dump(copy, 4).empty() == !valid, "the pretty dump refuses exactly invalid UTF-8");
  Json::dump(reply, 0);
  Json::dump(reply, 4);
  return 0;
}
