/*
 * Reads INI text into maps of sections and writes single keys back while keeping the other lines
 * of the file. Reading and rewriting share the same line rules, so a rewrite changes just the
 * lines the reader would take. Both write calls end in rewriteLocked(), which takes the lock,
 * reads, lets a callback choose the updates, applies them to the text in memory and then replaces
 * the file once. A failure at any step before that replacement leaves the file as it was. A
 * separate sweep deletes temporary files left by interrupted writers, using the same lock name to
 * spare files still being written.
 */
#include "kivolicensecore/inifileparser.h"

#include <cerrno>
#include <ctime>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "kivolicensecore/lockfile.h"
#include "kivolicensecore/logger.h"
#include "kivolicensecore/utils.h"

namespace KivoLicenseCore {

namespace {

constexpr char kLogTag[] = "inifileparser";
// Used by both rewriteLocked() and removeStaleTemporaryFiles(); the two must agree, or the sweep
// would test a lock that no writer takes.
constexpr char kLockSuffix[] = ".lock";
constexpr time_t kStaleAfterSeconds = 10;

// Lines end at "\n"; a last line without one counts, a final "\n" adds none.
std::vector<std::string> splitLines(const std::string& content) {
  // "a\n\nb" gives "a", "" and "b"; "a\n" gives just "a", because `start` then equals the size and
  // the loop ends.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) {
      end = content.size();
    }
    lines.emplace_back(content, start, end - start);
    start = end + 1;
  }
  return lines;
}

bool isComment(const std::string& trimmed) {
  return !trimmed.empty() && (trimmed[0] == ';' || trimmed[0] == '#');
}

bool isHeader(const std::string& trimmed) {
  // The size test comes first because front() and back() need a non-empty string, and headerName()
  // subtracts 2 from the size. "[]" passes and names the section "".
  return trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']';
}

std::string headerName(const std::string& trimmed) {
  return trimmed.substr(1, trimmed.size() - 2);
}

// Logs why an existing file could not be read; a missing file needs no reason.
bool readFile(const std::string& path, std::string& content) {
  std::string error;
  if (readRegularFile(path, content, error)) {
    return true;
  }
  // The result is false for a missing file too; just the log line is left out.
  if (fileExists(path)) {
    Logger::instance().error(kLogTag, "Cannot read %s: %s", path.c_str(), error.c_str());
  }
  return false;
}

bool readSections(const std::string& path, IniSections& sections, bool legacyText = false) {
  std::string content;
  if (!readFile(path, content)) {
    Logger::instance().error(kLogTag, "Unable to open file for reading: %s", path.c_str());
    return false;
  }
  parseIniText(legacyText ? legacyTextToUtf8(content) : content, sections);
  return true;
}

bool hasLineFeed(const std::string& text) {
  return text.find('\n') != std::string::npos;
}

bool isTrimmed(const std::string& text) {
  std::string copy = text;
  trim(copy);
  return copy == text;
}

// Blocks are numbered by their header, from 0; lines before the first
// header form the leading block, which the reader takes as section "".
constexpr int kLeadingBlock = -1;
// Differs from kLeadingBlock so that "section not found" cannot be mistaken for the lines before
// the first header.
constexpr int kNoBlock = -2;

// One trimmed line as the reader sees it: a header (`name` the section's)
// or an entry (`name` the key) or anything else, with the block it is in.
struct IniLine {
  enum Kind { Header, Entry, Other };
  std::string text;
  Kind kind = Other;
  std::string name;
  int block = kLeadingBlock;
  std::string sectionName;
};

// Must judge headers, comments and entries exactly as parseIniText() does, or rewriteSection()
// would edit lines the reader ignores. For "x=1", "[A]", "a=2" the blocks are -1, 0, 0: a header
// belongs to the block it opens.
std::vector<IniLine> classifyLines(const std::string& content) {
  std::vector<IniLine> lines;
  int block = kLeadingBlock;
  std::string section;
  for (std::string text : splitLines(content)) {
    trim(text);
    IniLine line;
    if (isHeader(text)) {
      line.kind = IniLine::Header;
      line.name = headerName(text);
      ++block;
      section = line.name;
    } else if (!text.empty() && !isComment(text) && text.find('=') != std::string::npos) {
      line.kind = IniLine::Entry;
      line.name = text.substr(0, text.find('='));
      trim(line.name);
    }
    line.text = std::move(text);
    line.block = block;
    line.sectionName = section;
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace

void parseIniText(const std::string& content, IniSections& sections) {
  // Points into `sections`; std::map keeps its elements in place, so the pointer stays valid while
  // later sections are added.
  IniEntries* current = nullptr;
  for (std::string line : splitLines(content)) {
    trim(line);
    if (line.empty() || isComment(line)) {
      continue;
    }
    if (isHeader(line)) {
      current = &sections[headerName(line)];
      // A repeated header starts its section afresh, so the last block wins. This also drops
      // entries the caller already had under that name.
      current->clear();
      continue;
    }
    // The first "=" splits the line: "a=b=c" gives key "a" and value "b=c".
    const size_t equals = line.find('=');
    if (equals == std::string::npos) {
      continue;
    }
    std::string key = line.substr(0, equals);
    std::string value = line.substr(equals + 1);
    trim(key);
    trim(value);
    if (current == nullptr) {
      // Reached on the first entry ahead of any header. A text without such entries adds no ""
      // section, and nothing is cleared here.
      current = &sections[std::string()];
    }
    (*current)[key] = std::move(value);
  }
}

bool isWritableSection(const std::string& name, const IniEntries& entries, std::string& error) {
  if (hasLineFeed(name)) {
    error = "The section name holds a line feed";
    return false;
  }
  for (const auto& entry : entries) {
    const std::string& key = entry.first;
    if (hasLineFeed(key)) {
      error = "A key holds a line feed";
      return false;
    }
    if (hasLineFeed(entry.second)) {
      error = "The value of key '" + key + "' holds a line feed";
      return false;
    }
    if (key.find('=') != std::string::npos) {
      error = "The key '" + key + "' holds '='";
      return false;
    }
    // The line as the reader sees it must be a key line.
    std::string line = key + "=" + entry.second;
    // The whole line is tested, not the key alone: key "[a" is fine with value "b", but with value
    // "b]" the line "[a=b]" would read as a header.
    trim(line);
    if (isComment(line) || isHeader(line)) {
      error = "The key '" + key + "' would read as a comment or header";
      return false;
    }
    if (!isTrimmed(key)) {
      error = "The key '" + key + "' has white space around it";
      return false;
    }
  }
  return true;
}

std::string rewriteSection(const std::string& content, const std::string& name,
                           const IniEntries& entries) {
  // Entries are merged in, and keys not named in them stay. Writing a=5 and d=4 to S in "[S]",
  // "a=1", "b=2", "[T]" gives "[S]", "a=5", "b=2", "d=4", "[T]": a is replaced in place, d is
  // added before the next header.
  const std::vector<IniLine> lines = classifyLines(content);
  // The reader keeps the last block of a section, and in it the last line
  // of a key: those are the lines to change.
  int target = name.empty() ? kLeadingBlock : kNoBlock;
  for (const IniLine& line : lines) {
    // No early exit, so the last header of that name sets `target`. For the empty name `target`
    // starts at the leading block and is never kNoBlock, so no "[]" line gets appended.
    if (line.kind == IniLine::Header && line.name == name) {
      target = line.block;
    }
  }
  std::map<std::string, size_t> lastOfKey;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].kind == IniLine::Entry && lines[i].block == target &&
        entries.count(lines[i].name) != 0) {
      lastOfKey[lines[i].name] = i;
    }
  }

  // Shrinks as existing lines take their new values; what remains are the keys the target block
  // lacks.
  IniEntries pending = entries;
  std::string text;
  auto writeLine = [&text](const std::string& line) {
    text += line;
    text += '\n';
  };
  auto writePending = [&pending, &writeLine]() {
    for (const auto& entry : pending) {
      writeLine(entry.first + "=" + entry.second);
    }
    pending.clear();
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    const IniLine& line = lines[i];
    // The header numbered target + 1 is the one that closes the target block, so new keys must go
    // out before it. If the target is the last block there is no such header, and the call after
    // the loop writes them.
    if (line.kind == IniLine::Header && line.block == target + 1 && target != kNoBlock) {
      writePending();
    }
    // Compares the section name rather than the block, so copies of the key in earlier blocks of
    // the same section go as well.
    if (line.kind == IniLine::Entry && line.sectionName == name && entries.count(line.name) != 0) {
      // Lines of a written key that the reader would not take are dropped.
      const auto last = lastOfKey.find(line.name);
      if (last != lastOfKey.end() && last->second == i) {
        // The value has to be read before the erase. Each key gets here at most once, since
        // lastOfKey holds one index per key.
        writeLine(line.name + "=" + pending[line.name]);
        pending.erase(line.name);
      }
      continue;
    }
    writeLine(line.text);
  }
  if (target == kNoBlock) {
    writeLine("[" + name + "]");
  }
  writePending();
  return text;
}

IniFileParser::IniFileParser(std::string path) : path_(std::move(path)) {}

bool IniFileParser::parse(IniSections& sections) const {
  return readSections(path_, sections);
}

bool IniFileParser::parseLegacyText(IniSections& sections) const {
  return readSections(path_, sections, true);
}

bool IniFileParser::parseSection(const std::string& name,
                                 std::unordered_map<std::string, std::string>& entries) const {
  IniSections sections;
  if (!readSections(path_, sections)) {
    return false;
  }
  // Cleared only after the read succeeded, which keeps the caller's entries on failure.
  entries.clear();
  auto section = sections.find(name);
  if (section != sections.end()) {
    entries.insert(section->second.begin(), section->second.end());
  }
  return true;
}

bool IniFileParser::writeSection(const std::string& name, const IniEntries& entries) const {
  std::string error;
  if (!isWritableSection(name, entries, error)) {
    Logger::instance().error(kLogTag, "Unable to write section '%s'. %s", name.c_str(),
                             error.c_str());
    return false;
  }
  // The callback ignores the current sections, as rewriteSection() does the merging. Its captured
  // references are good because rewriteLocked() calls it before returning.
  return rewriteLocked(&name,
                       [&name, &entries](const IniSections&, IniSections& updates, std::string&) {
                         updates[name] = entries;
                         return true;
                       });
}

bool IniFileParser::writeSections(const SectionUpdate& update) const {
  return rewriteLocked(nullptr, update);
}

bool IniFileParser::rewriteLocked(const std::string* single, const SectionUpdate& update) const {
  Logger& logger = Logger::instance();
  auto fail = [&logger, single](const std::string* section, const std::string& reason) {
    // Names the section that failed if there is one, else the section of a single write, else
    // none.
    if (section == nullptr) {
      section = single;
    }
    if (section == nullptr) {
      logger.error(kLogTag, "Unable to write sections. %s", reason.c_str());
    } else {
      logger.error(kLogTag, "Unable to write section '%s'. %s", section->c_str(), reason.c_str());
    }
    return false;
  };
  std::string error;
  const std::string lockPath = path_ + kLockSuffix;
  // Lives until the function returns, so the read, the callback and the replacement all happen
  // under one lock.
  RewriteLock lock;
  if (!lock.acquire(lockPath, error)) {
    return fail(nullptr, "Can't lock: " + lockPath + ": " + error);
  }
  // Read under the lock, so no other writer's update can slip in between.
  std::string content;
  // A missing file counts as empty text. One that exists but cannot be read must stop the write,
  // or its other sections would be replaced by nothing.
  if (fileExists(path_) && !readFile(path_, content)) {
    return fail(nullptr, "Can't open: " + path_);
  }
  IniSections current;
  parseIniText(content, current);
  IniSections updates;
  if (!update(current, updates, error)) {
    return fail(nullptr, error);
  }
  // Each section is applied to the result of the one before, in memory only, so one that is not
  // writable discards the earlier ones too.
  for (const auto& section : updates) {
    if (!isWritableSection(section.first, section.second, error)) {
      return fail(&section.first, error);
    }
    content = rewriteSection(content, section.first, section.second);
  }
  // Created owner-only, so the new content is never readable by others
  // before it gets the permission bits of the file it replaces.
  if (!writeFileAtomically(path_, toNativeLineEnds(content), error, kPrivateFileMode)) {
    return fail(nullptr, error);
  }
  return true;
}

int removeStaleTemporaryFiles(const std::string& directory) {
  std::vector<DirectoryEntry> entries;
  if (!listDirectory(directory, entries)) {
    return 0;
  }
  const time_t now = ::time(nullptr);
  int removed = 0;
  for (const DirectoryEntry& entry : entries) {
    std::string target;
    // The order matters: temporaryFileTarget() has to fill `target` before the lock path is built
    // from it. A file modified 9 seconds ago stays and one of 10 seconds may go; a time in the
    // future gives a negative age and stays.
    if (!entry.regularFile || !temporaryFileTarget(entry.name, target) ||
        now - entry.modified < kStaleAfterSeconds ||
        LockFile::isHeld(directory + kPathSeparator + target + kLockSuffix)) {
      continue;
    }
    if (removeFile(directory + kPathSeparator + entry.name)) {
      ++removed;
    }
  }
  return removed;
}

}  // namespace KivoLicenseCore
