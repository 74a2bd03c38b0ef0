// The client's reading of a service reply: arbitrary bytes as the reply
// text, parsed and their status normalised as a request would. Nothing may
// crash. What the client stores and whether it counts the reply as success
// is checked against a reading of its own, straight from the JSON, and the
// client's table of known codes written out here: success needs the flag
// true and a code that is 0 or unknown below 100; any other unknown code
// becomes -1.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzzcheck.h"
#include "kivolicenseclient/licenseclient_p.h"
#include "kivolicensecore/logger.h"

namespace {

using KivoFuzz::check;
using nlohmann::json;

std::unique_ptr<KivoLicenseClient::LicenseClientPrivate> client;

bool isKnownCode(int64_t code) {
  static const int64_t kRanges[][2] = {{-1, 0}, {100, 108}, {200, 212}, {300, 303}};
  for (const auto& range : kRanges) {
    if (code >= range[0] && code <= range[1]) {
      return true;
    }
  }
  return false;
}

// The member at service_response.status.<name>, or null when any step of
// the way is missing or no object.
const json* statusMember(const json& root, const char* name) {
  const json* at = &root;
  for (const char* step : {"service_response", "status", name}) {
    if (!at->is_object() || !at->contains(step)) {
      return nullptr;
    }
    at = &(*at)[step];
  }
  return at;
}

// The stored code for a reply whose code member is `member`; false when the
// member is a number this model leaves open (fractions, values beyond 32
// bits: the JSON reader's conversions, tested with it). A member of another
// type leaves the default -1; the reader takes a boolean as 1 or 0.
bool expectedCode(const json* member, int32_t& code) {
  int64_t raw = -1;
  if (member != nullptr && member->is_boolean()) {
    raw = member->get<bool>() ? 1 : 0;
  } else if (member != nullptr && member->is_number_integer()) {
    if (member->is_number_unsigned() &&
        member->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      return false;
    }
    raw = member->get<int64_t>();
    if (raw < std::numeric_limits<int32_t>::min() || raw > std::numeric_limits<int32_t>::max()) {
      return false;
    }
  } else if (member != nullptr && member->is_number()) {
    return false;
  }
  if (isKnownCode(raw)) {
    code = static_cast<int32_t>(raw);
  } else {
    code = raw >= 1 && raw <= 99 ? 0 : -1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The client object reads its environment once and touches no file.
  ::setenv("HOME", "/nonexistent-kivo-fuzz-home", 1);
  client = std::make_unique<KivoLicenseClient::LicenseClientPrivate>();
  KivoLicenseCore::Logger::instance().disableOutputs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const KivoLicenseClient::ServiceResponse response = client->parseServiceResponse(text);
  const bool succeeded = client->applyStatus(response);
  const int32_t stored = client->statusRecord->statusCode;

  const json root = json::parse(text, nullptr, /*allow_exceptions=*/false);
  const json* flag = statusMember(root, "success");
  const json* message = statusMember(root, "message");
  const bool flagTrue = flag != nullptr && flag->is_boolean() && flag->get<bool>();

  check(isKnownCode(stored), "the stored code is a known one");
  check(!succeeded || (flagTrue && stored == 0), "success only with the flag true and code 0");
  check(client->statusRecord->statusMessage ==
            (message != nullptr && message->is_string() ? message->get<std::string>() : ""),
        "the reply's message kept");
  int32_t code = 0;
  if (expectedCode(statusMember(root, "code"), code)) {
    check(stored == code, "the code normalised by the table");
    check(succeeded == (flagTrue && code == 0), "success exactly for the flag and code 0");
  }
  return 0;
}
