#ifndef KIVOLICENSECORE_INIFILEPARSER_H_
#define KIVOLICENSECORE_INIFILEPARSER_H_

#include <functional>
#include <map>
#include <string>
#include <unordered_map>

namespace KivoLicenseCore {

using IniEntries = std::map<std::string, std::string>;
using IniSections = std::map<std::string, IniEntries>;

// ---- The dialect on text. Pure and thread safe; none of them logs.

// Adds the sections of `content` to `sections`. Never fails: malformed lines
// are skipped.
void parseIniText(const std::string& content, IniSections& sections);
// True when section `name` with `entries` can be written so that each key
// reads back as itself: no line feed anywhere, no "=" in a key, no white
// space around a key, and no key line that reads as a comment or header
// (";" or "#" first, or "[" first and "]" last). Otherwise false with
// `error` naming the first offending key (never a value).
bool isWritableSection(const std::string& name, const IniEntries& entries, std::string& error);
// `content` with section `name` holding `entries`, as the reader sees it.
// The reader takes the last block of a section (for "", the lines before
// the first header count as its first block) and in it the last line of a
// key: that line gets the new value, the key's other lines in the section
// are dropped. New keys go at the end of that block; a missing section is
// appended. Every other line survives trimmed.
// REQUIRES: isWritableSection(name, entries).
std::string rewriteSection(const std::string& content, const std::string& name,
                           const IniEntries& entries);

// Reader and section writer of the INI files: the settings file, the
// installation registry and migrations. Holds only the path; every call
// opens the file anew, so one object may be reused while the file changes.
// Files are read with readRegularFile (utils.h): a FIFO, device, directory or
// a file over its size limit is refused at once.
//
// Rewrites are serialised across threads and processes: writeSection holds an
// flock on the sibling file path + ".lock" from reading to the rename, and
// writes through a unique temporary file (writeFileAtomically, utils.h), so
// concurrent writers never mix bytes or lose each other's keys. Readers take
// no lock: the rename makes every read see a whole file.
class IniFileParser {
 public:
  explicit IniFileParser(std::string path);

  // Adds the file's sections to `sections`. False (after ERROR "Unable to
  // open file for reading: <path>", preceded by the reason when the file
  // exists) when the file cannot be read; malformed lines are skipped.
  bool parse(IniSections& sections) const;
  // parse() for a file that another or an older program wrote: a file that
  // is not valid UTF-8 is read through legacyTextToUtf8 (utils.h) first.
  bool parseLegacyText(IniSections& sections) const;
  // Replaces `entries` with the keys of section `name` (empty when the file
  // has no such section). False, `entries` unchanged, when unreadable.
  bool parseSection(const std::string& name,
                    std::unordered_map<std::string, std::string>& entries) const;
  // Rewrites the file so that section `name` holds `entries` (rewriteSection).
  // A missing file is created with mode 0600; an existing one keeps its
  // permission bits. Blocks while another writer holds the lock. False after
  // an ERROR line "Unable to write section '<name>'. ..." (for an existing
  // file that cannot be read, preceded by its reason) when the entries are
  // not writable, the lock cannot be taken, the file cannot be read or the
  // new file cannot be written; the file is then untouched.
  bool writeSection(const std::string& name, const IniEntries& entries) const;
  // Fills `updates` (section name to entries, as for writeSection) from
  // the file's sections as read under the lock; false with `error` to
  // write nothing.
  using SectionUpdate =
      std::function<bool(const IniSections& current, IniSections& updates, std::string& error)>;
  // One read-change-write under writeSection's lock: `update` sees the
  // file as it is and the sections it returns are written in one
  // replacement, so no other writer's update is lost or half applied.
  // False after an ERROR line ("Unable to write section '<name>'. ..." for
  // an entry that is not writable, else "Unable to write sections. ...");
  // the file is then untouched. `update` must not write the file itself.
  bool writeSections(const SectionUpdate& update) const;

  const std::string& path() const { return path_; }

 private:
  // `single` names the section in the messages of a single write; null
  // for writeSections.
  bool rewriteLocked(const std::string* single, const SectionUpdate& update) const;

  std::string path_;
};

// Removes the temporary files that writers killed halfway left in
// `directory` (names "<file>.tmp-<uuid>" of writeFileAtomically, utils.h),
// skipping those of a file whose writeSection lock is held and those
// modified in the last 10 seconds (a writer may still be at work). Returns
// how many it removed. For the service to call at start.
int removeStaleTemporaryFiles(const std::string& directory);

}  // namespace KivoLicenseCore

#endif  // KIVOLICENSECORE_INIFILEPARSER_H_
