// The INI reader on arbitrary bytes, and the section writer's properties:
// what it writes reads back equal, other sections survive, a second identical
// write changes nothing. The text forms are fuzzed: IniFileParser adds only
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

bool isTrimmed(const std::string& text) {
  std::string copy = text;
  KivoLicenseCore::trim(copy);
  return copy == text;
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
  check(after.count(name) == 1, "target section present");
  // A key with white space around it is written as given but read trimmed,
  // so it never matches its own line again: the next properties need keys
  // (and, for equality, values) as the reader returns them.
  bool keysTrimmed = true;
  bool valuesTrimmed = true;
  for (const auto& entry : entries) {
    keysTrimmed = keysTrimmed && isTrimmed(entry.first);
    valuesTrimmed = valuesTrimmed && isTrimmed(entry.second);
  }
  if (keysTrimmed) {
    check(KivoLicenseCore::rewriteSection(rewritten, name, entries) == rewritten,
          "a second identical write changes nothing");
  }
  // Round trip: into a file without the section, entries come back equal.
  if (keysTrimmed && valuesTrimmed && before.count(name) == 0) {
    check(after[name] == entries, "written entries read back equal");
  }
  return 0;
}
