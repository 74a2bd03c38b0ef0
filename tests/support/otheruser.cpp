/*
 * Wraps a program in a setpriv command line and starts it either through runProcess() or as a
 * PtyProcess whose output is searched line by line. Both ways split the same command into its
 * first element and the rest. canRunAsOtherUser() has to succeed first, because without setpriv
 * that first element is empty.
 */
#include "support/otheruser.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace KivoTest {

namespace {

// setpriv found on PATH (or in the usual places), "" when missing.
std::string setprivPath() {
  const char* path = std::getenv("PATH");
  std::string directories = std::string(path != nullptr ? path : "") + ":/usr/bin:/bin";
  size_t start = 0;
  // Runs once more when start equals the size, and ends after the last entry: with PATH "/a" the
  // string has 16 characters, "/bin" starts at 12, and start then becomes 17.
  while (start <= directories.size()) {
    size_t end = directories.find(':', start);
    if (end == std::string::npos)
      end = directories.size();
    const std::string candidate = directories.substr(start, end - start) + "/setpriv";
    // An empty entry, such as the one an unset PATH leaves in front, is skipped; it would
    // otherwise name "/setpriv" in the root directory.
    if (end > start && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return "";
}

}  // namespace

bool canRunAsOtherUser(std::string& reason) {
  if (::geteuid() != 0) {
    reason = "needs root to run a program as another user";
    return false;
  }
  if (setprivPath().empty()) {
    reason = "setpriv (util-linux) is not installed";
    return false;
  }
  return true;
}

std::vector<std::string> otherUserCommand(const std::string& program,
                                          const std::vector<std::string>& arguments) {
  // The "--" ends setpriv's own options, so nothing in the program's arguments is taken for one.
  std::vector<std::string> command{setprivPath(),
                                   "--reuid=" + std::to_string(kOtherUid),
                                   "--regid=" + std::to_string(kOtherGid),
                                   "--clear-groups",
                                   "--",
                                   program};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

ProcessResult runAsOtherUser(const std::string& program, const std::vector<std::string>& arguments,
                             const ProcessOptions& options) {
  const std::vector<std::string> command = otherUserCommand(program, arguments);
  return runProcess(command[0], {command.begin() + 1, command.end()}, options);
}

OtherUserPeer::OtherUserPeer(const std::vector<std::string>& arguments) {
  const std::vector<std::string> command = otherUserCommand(KIVOTEST_PEER_PATH, arguments);
  process_ = std::make_unique<PtyProcess>(
      command[0], std::vector<std::string>(command.begin() + 1, command.end()));
}

bool OtherUserPeer::next(const std::string& word, std::string& rest, int timeoutMs) {
  // A line is "word" alone or "word " and more; "connected" must not match
  // "connectedness".
  std::string line;
  // A local position: consumed_ moves only on a match, so lines passed over by a failed call
  // remain for a later one.
  size_t from = consumed_;
  while (process_->nextLine(word, from, line, timeoutMs)) {
    if (line.size() == word.size() || line[word.size()] == ' ') {
      consumed_ = from;
      // For "listening", the line "listening 4711" gives "4711", and the bare word gives "".
      rest = line.size() > word.size() ? line.substr(word.size() + 1) : "";
      return true;
    }
  }
  return false;
}

int OtherUserPeer::nextNumber(const std::string& word, int timeoutMs) {
  std::string rest;
  return next(word, rest, timeoutMs) ? std::atoi(rest.c_str()) : 0;
}

}  // namespace KivoTest
