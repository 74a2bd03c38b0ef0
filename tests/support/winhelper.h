#ifndef KIVOTEST_WINHELPER_H_
#define KIVOTEST_WINHELPER_H_

#include <cstdint>
#include <string>
#include <vector>

// For the Windows tests only: a running kivotest_winhelper, the second
// process that a POSIX test would fork. Its standard input and output are
// pipes to the test. Ended (input closed, then terminated after 20 s) on
// destruction. One thread.
namespace KivoTest {

class WinHelper {
 public:
  explicit WinHelper(const std::vector<std::string>& arguments);
  ~WinHelper();
  WinHelper(const WinHelper&) = delete;
  WinHelper& operator=(const WinHelper&) = delete;

  bool started() const { return process_ != 0; }
  unsigned long processId() const { return processId_; }
  // The next line it prints, without its line end; false when none comes
  // within `timeoutMs` or its output ends first.
  bool readLine(std::string& line, int timeoutMs = 20000);
  // Closes its input, so that it lets go and exits; its exit code, or -1
  // when it does not end within `timeoutMs`.
  int finish(int timeoutMs = 20000);
  // Ends it at once, as a crash would, and waits until it has ended.
  void kill();

 private:
  intptr_t process_ = 0;
  intptr_t input_ = 0;
  intptr_t output_ = 0;
  unsigned long processId_ = 0;
  std::string buffered_;
};

}  // namespace KivoTest

#endif  // KIVOTEST_WINHELPER_H_
