#ifndef KIVOTEST_PROCESS_H_
#define KIVOTEST_PROCESS_H_

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace KivoTest {

struct ProcessOptions {
  // "NAME=value" entries added to (or replacing in) this process's
  // environment; "NAME" alone removes the variable.
  std::vector<std::string> environment;
  // Written to the child's standard input, which is then closed.
  std::string input;
  // The child is killed (and timedOut set) after this many milliseconds.
  int timeoutMs = 90000;
  // Signals the child starts with both blocked and ignored, as a program
  // run under nohup or after trap '' TERM inherits them.
  std::vector<int> blockedAndIgnoredSignals;
  // Standard output refuses every write, as a full disk or a reader that
  // went away does: /dev/full on Linux, a pipe whose reading end is closed
  // on Windows. `out` of the result stays empty.
  bool outputRefused = false;
};

struct ProcessResult {
  int exitCode = -1;  // -1 when killed by a signal
  int signal = 0;
  bool timedOut = false;
  // The child's peak resident set (ru_maxrss); 0 when it was killed.
  long peakRssKb = 0;
  std::string out;
  std::string err;
};

// Runs `program` with `arguments` (no shell) and waits for it. On Windows the
// output's CR LF line ends are read as LF, as a text-mode read gives them.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const ProcessOptions& options = {});

// Splits text at "\n"; a final line end adds no empty line.
std::vector<std::string> lines(const std::string& text);
// How often `piece` occurs in `text`, overlapping occurrences included.
size_t countOf(const std::string& text, const std::string& piece);

// A child process on a pseudo-terminal, for input that must come from a
// terminal. The terminal is both its controlling terminal and its standard
// streams.
//
// On Windows the terminal is a pseudo console, wide enough that no line
// wraps. What it sends is the console's rendering of its screen: the runner
// reads that back as the text it shows, so output() holds what the child
// wrote (cursor moves over blanks become the blanks, the console's other
// control sequences are left out; Wine's console sends an escape character
// shown as text unchanged, so output() drops that too, and only screen()
// shows it). write() takes what a POSIX terminal is given: "\n" is the Enter
// key, "\x04" at a line's start the end of input (Ctrl+Z and Enter on a
// console).
class PtyProcess {
 public:
  PtyProcess(const std::string& program, const std::vector<std::string>& arguments,
             const std::vector<std::string>& environment = {});
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  // Reads until the output seen so far contains `text`; false on timeout or
  // end of output.
  bool waitFor(const std::string& text, int timeoutMs = 30000);
  // Reads until output() holds, at or after offset `from`, a whole line
  // starting with `prefix`; stores it without its line end in `line` and
  // moves `from` past it. False on timeout or end of output.
  bool nextLine(const std::string& prefix, size_t& from, std::string& line, int timeoutMs = 30000);
  void write(const std::string& bytes);
  // Reads the rest of the output and waits for the exit; -1 on timeout or
  // signal.
  int wait(int timeoutMs = 60000);
  const std::string& output() const { return output_; }
  // The terminal's lines as they show once wait() has returned, without
  // trailing blanks, up to the last line with text: what a person sees, after
  // every line that was rewritten in place.
  const std::vector<std::string>& screen() const { return screen_; }
  // The process started on the terminal.
  pid_t pid() const { return pid_; }

 private:
  // The platform's end of the terminal.
  struct Terminal;
  // Adds what arrives within `timeoutMs` to output(); false once the
  // output has ended.
  bool readSome(int timeoutMs);
  std::unique_ptr<Terminal> terminal_;
  pid_t pid_ = -1;
  std::string output_;
  std::vector<std::string> screen_;
};

}  // namespace KivoTest

#endif  // KIVOTEST_PROCESS_H_
