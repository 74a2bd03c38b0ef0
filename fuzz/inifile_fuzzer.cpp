// The INI reader on arbitrary bytes, and the section writer's properties:
// what it writes reads back equal (into any text, repeated keys and
// sections included), other sections survive, a second identical write
// changes nothing. The text forms are fuzzed: IniFileParser adds only
// reading, locking and replacing the file, which the unit tests cover.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzzcheck.h"
#include "kivolicensecore/inifileparser.h"
#include "kivolicensecore/logger.h"
#include "kivolicensecore/utils.h"

namespace {

using KivoLicenseCore::IniEntries;
using KivoLicenseCore::IniSections;

// Consumes a length-prefixed piece of the input; "" when it runs out.
std::string take(const uint8_t*& data, size_t& size) {
  if (size == 0) {
    return std::string();
  }
  const size_t length = std::min<size_t>(data[0] % 32, size - 1);
  std::string piece(reinterpret_cast<const char*>(data + 1), length);
  data += length + 1;
  size -= length + 1;
  return piece;
}

std::string trimmed(std::string text) {
  KivoLicenseCore::trim(text);
  return text;
}

using KivoFuzz::check;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KivoLicenseCore::Logger::instance().disableOutputs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // First a section name and up to four entries, then the file's content.
  const std::string name = take(data, size);
  IniEntries entries;
  for (int i = 0; i < 4 && size > 0; ++i) {
    std::string key = take(data, size);
    entries[key] = take(data, size);
  }
  const std::string content(reinterpret_cast<const char*>(data), size);

  IniSections before;
  KivoLicenseCore::parseIniText(content, before);

  std::string error;
  if (!KivoLicenseCore::isWritableSection(name, entries, error)) {
    return 0;
  }
  const std::string rewritten = KivoLicenseCore::rewriteSection(content, name, entries);
  IniSections after;
  KivoLicenseCore::parseIniText(rewritten, after);

  // Sections other than the target read as before (the target's name may
  // only be added).
  IniSections othersBefore = before;
  IniSections othersAfter = after;
  othersBefore.erase(name);
  othersAfter.erase(name);
  check(othersBefore == othersAfter, "other sections unchanged");
  // Read-back equals what was written: the target reads as before with each
  // written key holding its value, trimmed as the reader trims every value.
  // Built from the reader's view of the old text, not from the writer.
  IniEntries expected = before.count(name) != 0 ? before[name] : IniEntries();
  for (const auto& entry : entries) {
    expected[entry.first] = trimmed(entry.second);
  }
  const auto target = after.find(name);
  check(target != after.end() || (name.empty() && expected.empty()), "target section present");
  check((target == after.end() ? IniEntries() : target->second) == expected,
        "written entries read back equal");
  check(KivoLicenseCore::rewriteSection(rewritten, name, entries) == rewritten,
        "a second identical write changes nothing");
  return 0;
}
