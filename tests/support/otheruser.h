#ifndef KIVOTEST_OTHERUSER_H_
#define KIVOTEST_OTHERUSER_H_

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

// A second local user for tests: programs run as nobody through setpriv.
// This needs root (as in CI); elsewhere the tests that need it are skipped.
namespace KivoTest {

constexpr uid_t kOtherUid = 65534;
constexpr gid_t kOtherGid = 65534;

// True when this process can run programs as the other user: it runs as
// root and setpriv is installed. Otherwise false with the reason.
bool canRunAsOtherUser(std::string& reason);

// The command line, setpriv first, that runs `program` with `arguments` as
// the other user (its uid and gid, no supplementary groups). The program must
// be readable and executable by that user.
std::vector<std::string> otherUserCommand(const std::string& program,
                                          const std::vector<std::string>& arguments);

// runProcess() as the other user.
ProcessResult runAsOtherUser(const std::string& program, const std::vector<std::string>& arguments,
                             const ProcessOptions& options = {});

// The test helper kivotest_peer running as the other user, on a
// pseudo-terminal, with `arguments` (its commands are described at the top
// of kivotest_peer.cpp). Killed on destruction.
class OtherUserPeer {
 public:
  explicit OtherUserPeer(const std::vector<std::string>& arguments);

  // Waits for the next line of the peer's output that starts with `word`
  // and stores what follows "word " in `rest`. Lines are taken in order, so
  // repeated calls return the peer's "connected" lines one by one. False on
  // timeout or when the peer has ended.
  bool next(const std::string& word, std::string& rest, int timeoutMs = 10000);
  // next() for a line "word <number>"; 0 when it does not come.
  int nextNumber(const std::string& word, int timeoutMs = 10000);
  // Everything the peer printed so far, for failure messages.
  const std::string& output() const { return process_->output(); }
  pid_t pid() const { return process_->pid(); }

 private:
  std::unique_ptr<PtyProcess> process_;
  size_t consumed_ = 0;
};

}  // namespace KivoTest

// Skips the current test when no other user is available.
#define KIVOTEST_SKIP_WITHOUT_OTHER_USER()            \
  do {                                                \
    std::string kivotestReason;                       \
    if (!KivoTest::canRunAsOtherUser(kivotestReason)) \
      GTEST_SKIP() << kivotestReason;                 \
  } while (0)

#endif  // KIVOTEST_OTHERUSER_H_
