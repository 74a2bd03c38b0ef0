#include "kivolicensecore/inifileparser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "kivolicensecore/logger.h"
#include "kivolicensecore/uniquefd.h"
#include "kivolicensecore/utils.h"

namespace KivoLicenseCore {

namespace {

constexpr char kLogTag[] = "inifileparser";

// Opens `path` for reading; a directory counts as a file that cannot be
// opened (open(2) would accept it and every read would fail).
UniqueFd openForReading(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info;
  if (fd.valid() && (::fstat(fd.get(), &info) != 0 || S_ISDIR(info.st_mode))) {
    fd.reset();
  }
  return fd;
}

// Lines end at "\n"; a last line without one counts, a final "\n" adds none.
std::vector<std::string> splitLines(const std::string& content) {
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
  return trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']';
}

std::string headerName(const std::string& trimmed) {
  return trimmed.substr(1, trimmed.size() - 2);
}

bool readSections(const std::string& path, IniSections& sections) {
  const UniqueFd fd = openForReading(path);
  std::string content;
  if (!fd.valid() || !readAll(fd.get(), content)) {
    Logger::instance().error(kLogTag, "Unable to open file for reading: %s", path.c_str());
    return false;
  }
  IniEntries* current = nullptr;
  for (std::string line : splitLines(content)) {
    trim(line);
    if (line.empty() || isComment(line)) {
      continue;
    }
    if (isHeader(line)) {
      current = &sections[headerName(line)];
      current->clear();
      continue;
    }
    const size_t equals = line.find('=');
    if (equals == std::string::npos) {
      continue;
    }
    std::string key = line.substr(0, equals);
    std::string value = line.substr(equals + 1);
    trim(key);
    trim(value);
    if (current == nullptr) {
      current = &sections[std::string()];
    }
    (*current)[key] = std::move(value);
  }
  return true;
}

}  // namespace

IniFileParser::IniFileParser(std::string path) : path_(std::move(path)) {}

bool IniFileParser::parse(IniSections& sections) const {
  return readSections(path_, sections);
}

bool IniFileParser::parseSection(const std::string& name,
                                 std::unordered_map<std::string, std::string>& entries) const {
  IniSections sections;
  if (!readSections(path_, sections)) {
    return false;
  }
  entries.clear();
  auto section = sections.find(name);
  if (section != sections.end()) {
    entries.insert(section->second.begin(), section->second.end());
  }
  return true;
}

bool IniFileParser::writeSection(const std::string& name, const IniEntries& entries) const {
  IniEntries pending = entries;
  const std::string tempPath = path_ + ".tmp";

  UniqueFd input = openForReading(path_);
  UniqueFd output(::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));

  std::string content;
  if ((!input.valid() && fileExists(path_)) || (input.valid() && !readAll(input.get(), content))) {
    Logger::instance().error(kLogTag, "Unable to write section '%s'. Can't open: %s", name.c_str(),
                             path_.c_str());
    if (output.valid()) {
      output.reset();
      ::unlink(tempPath.c_str());
    }
    return false;
  }
  if (!output.valid()) {
    Logger::instance().error(kLogTag, "Unable to write section '%s'. Can't open: %s.tmp",
                             name.c_str(), path_.c_str());
    return false;
  }
  input.reset();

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

  bool inTarget = false;
  bool seen = false;
  for (std::string line : splitLines(content)) {
    trim(line);
    if (line.empty() || isComment(line)) {
      writeLine(line);
    } else if (isHeader(line)) {
      if (headerName(line) == name) {
        inTarget = true;
        seen = true;
      } else {
        if (inTarget) {
          writePending();
        }
        inTarget = false;
      }
      writeLine(line);
    } else if (inTarget && line.find('=') != std::string::npos) {
      // The key is taken verbatim, so "key = v" does not match "key".
      const std::string key = line.substr(0, line.find('='));
      auto entry = pending.find(key);
      if (entry != pending.end()) {
        writeLine(key + "=" + entry->second);
        pending.erase(entry);
      } else {
        writeLine(line);
      }
    } else {
      writeLine(line);
    }
  }
  if (!seen) {
    writeLine("[" + name + "]");
  }
  writePending();

  const bool written = writeAll(output.get(), text);
  if (!output.close() || !written) {
    Logger::instance().error(kLogTag, "Unable to write section '%s'. Can't write: %s.tmp",
                             name.c_str(), path_.c_str());
    ::unlink(tempPath.c_str());
    return false;
  }
  std::string error;
  if (!commitFileReplacement(tempPath, path_, error)) {
    Logger::instance().error(kLogTag, "Unable to write section '%s'. %s", name.c_str(),
                             error.c_str());
    return false;
  }
  return true;
}

}  // namespace KivoLicenseCore
