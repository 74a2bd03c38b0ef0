/*
 * Runs a program as a child process and gathers what it prints, over pipes in one call or on a
 * pseudo terminal that the caller drives step by step. Both ways build the argument and
 * environment arrays before the fork, and a failed exec shows as exit code 127. The pipe way feeds
 * input and drains both outputs in one poll loop, then reaps the child. The terminal way keeps the
 * child in an object: reading gathers raw output, and wait() drains the rest, renders it as screen
 * lines and reaps the child.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <stdexcept>

extern char** environ;

namespace KivoTest {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll() takes a negative timeout as "wait forever". Part of a millisecond
// counts as 0.
int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The child's environment: ours with the overrides applied. Built before
// fork(), because the child may only make async-signal-safe calls.
std::vector<std::string> childEnvironment(const std::vector<std::string>& overrides) {
  // One entry per name, so an override replaces the inherited value: "A=1" with the override "A=2"
  // leaves only "A=2".
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const size_t eq = text.find('=');
    if (eq != std::string::npos)
      variables[text.substr(0, eq)] = text.substr(eq + 1);
  }
  for (const std::string& entry : overrides) {
    const size_t eq = entry.find('=');
    // An override without "=" removes the variable, while "NAME=" keeps it with an empty value.
    if (eq == std::string::npos) {
      variables.erase(entry);
    } else {
      variables[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  std::vector<std::string> result;
  for (const auto& variable : variables)
    result.push_back(variable.first + "=" + variable.second);
  return result;
}

// The result points into `texts`, which must outlive it and stay unchanged until execve(). The
// null at the end is how execve() finds the array's length.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts)
    result.push_back(&text[0]);
  result.push_back(nullptr);
  return result;
}

// Waits for `pid` until the deadline; kills it when time runs out.
int waitForChild(pid_t pid, Clock::time_point deadline, bool& timedOut, long* peakRssKb = nullptr) {
  int status = 0;
  for (;;) {
    struct rusage usage = {};
    // WNOHANG returns 0 while the child still runs. The child is asked before the clock is, so one
    // that has already exited gives its own status even when the deadline has passed.
    const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
    if (done == pid && peakRssKb != nullptr)
      *peakRssKb = usage.ru_maxrss;
    if (done == pid)
      return status;
    if (done < 0 && errno != EINTR)
      return -1;
    // SIGKILL cannot be caught or ignored, so the blocking waitpid() that follows ends soon and
    // leaves no zombie. The peak memory is not filled in on this path.
    if (Clock::now() >= deadline) {
      timedOut = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return status;
    }
    ::usleep(2000);
  }
}

}  // namespace

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const ProcessOptions& options) {
  std::vector<std::string> argvStorage{program};
  argvStorage.insert(argvStorage.end(), arguments.begin(), arguments.end());
  std::vector<std::string> envStorage = childEnvironment(options.environment);
  std::vector<char*> argv = pointers(argvStorage);
  std::vector<char*> envp = pointers(envStorage);

  int in[2];
  int out[2];
  int err[2];
  // O_CLOEXEC closes the child's spare pipe ends at exec, while the copies made by dup2() stay
  // open. Without it the child would hold the writing end of its own input and never see the end
  // of it.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int number : options.blockedAndIgnoredSignals)
    sigaddset(&blocked, number);
  const pid_t pid = ::fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Ignored signals and the signal mask both survive execve(), so the program starts with them
    // in force.
    for (int number : options.blockedAndIgnoredSignals)
      ::signal(number, SIG_IGN);
    ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
    ::dup2(in[0], STDIN_FILENO);
    // Every write to /dev/full fails with ENOSPC. Exit code 126 tells a failure to open it from a
    // failed exec, 127.
    const int full = options.outputRefused ? ::open("/dev/full", O_WRONLY) : -1;
    if (options.outputRefused && full < 0)
      ::_exit(126);
    ::dup2(options.outputRefused ? full : out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);

  ProcessResult result;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
  size_t written = 0;
  int inFd = in[1];
  // With no input the child sees end of file at once. Otherwise the pipe is made non-blocking: a
  // blocking write of a large input could hang here while the child hangs on a full output pipe
  // that nobody drains.
  if (options.input.empty()) {
    ::close(inFd);
    inFd = -1;
  } else {
    ::fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  int outFd = out[0];
  int errFd = err[0];
  // Ends when both outputs are closed, even if some input was never taken, or at the deadline.
  while ((outFd >= 0 || errFd >= 0) && Clock::now() < deadline) {
    // poll() skips negative descriptors, so closed ends can keep their places in the array.
    pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {inFd, POLLOUT, 0}};
    const int ready = ::poll(fds, 3, remainingMs(deadline));
    if (ready < 0 && errno != EINTR)
      break;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? outFd : errFd;
      // A hangup can come with data still in the pipe, so the descriptor is closed only once
      // read() returns 0 or fails.
      if (fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n > 0) {
          (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          ::close(fd);
          fd = -1;
        }
      }
    }
    if (inFd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n =
          ::write(inFd, options.input.data() + written, options.input.size() - written);
      if (n > 0)
        written += static_cast<size_t>(n);
      if (n < 0 || written == options.input.size()) {
        ::close(inFd);
        inFd = -1;
      }
    }
  }
  for (int fd : {inFd, outFd, errFd}) {
    if (fd >= 0)
      ::close(fd);
  }
  const int status = waitForChild(pid, deadline, result.timedOut, &result.peakRssKb);
  // Also covers a child that exited while another process held its output pipes open until the
  // deadline. The exit code is still filled in.
  if (Clock::now() >= deadline)
    result.timedOut = true;
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

// `master` is -1 once the terminal has ended, which stops further reads and writes.
struct PtyProcess::Terminal {
  int master = -1;
};

PtyProcess::PtyProcess(const std::string& program, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment)
    : terminal_(std::make_unique<Terminal>()) {
  std::vector<std::string> argvStorage{program};
  argvStorage.insert(argvStorage.end(), arguments.begin(), arguments.end());
  std::vector<std::string> envStorage = childEnvironment(environment);
  std::vector<char*> argv = pointers(argvStorage);
  std::vector<char*> envp = pointers(envStorage);
  struct winsize size = {};
  size.ws_row = 50;
  size.ws_col = 200;
  // The child gets the other side of the terminal as its standard input, output and error, with a
  // window of 50 rows and 200 columns.
  pid_ = ::forkpty(&terminal_->master, nullptr, nullptr, &size);
  if (pid_ < 0)
    throw std::runtime_error("forkpty failed");
  if (pid_ == 0) {
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::fcntl(terminal_->master, F_SETFD, FD_CLOEXEC);
}

// wait() sets pid_ to -1 after reaping. The check matters, because kill() with -1 would signal
// every process it may reach.
PtyProcess::~PtyProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (terminal_->master >= 0)
    ::close(terminal_->master);
}

// True means the terminal is still open, not that text came: a timeout or an interrupted call
// returns true as well. False means the output is over.
bool PtyProcess::readSome(int timeoutMs) {
  if (terminal_->master < 0)
    return false;
  pollfd fd = {terminal_->master, POLLIN, 0};
  const int ready = ::poll(&fd, 1, timeoutMs);
  if (ready <= 0)
    return ready == 0 || errno == EINTR;
  char buffer[4096];
  const ssize_t n = ::read(terminal_->master, buffer, sizeof(buffer));
  if (n > 0) {
    output_.append(buffer, static_cast<size_t>(n));
    return true;
  }
  if (n < 0 && errno == EINTR)
    return true;
  // EIO: every slave descriptor is closed, the child is gone.
  ::close(terminal_->master);
  terminal_->master = -1;
  return false;
}

// The terminal may take only part of the bytes at a time, so `done` marks where the next write
// goes on. An error other than EINTR drops the rest.
void PtyProcess::write(const std::string& bytes) {
  size_t done = 0;
  while (terminal_->master >= 0 && done < bytes.size()) {
    const ssize_t n = ::write(terminal_->master, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

namespace {

// The lines a terminal shows after `output`, one byte to a column: a
// carriage return goes back to the line's start, a line feed down a line,
// CSI K erases to the line's end, and other control sequences change no text.
std::vector<std::string> shownLines(const std::string& output) {
  std::vector<std::string> screen(1);
  size_t row = 0;
  size_t column = 0;
  for (size_t at = 0; at < output.size(); ++at) {
    const char c = output[at];
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      // A line feed keeps the column: "ab\ncd" gives "ab" and "  cd", while "ab\r\ncd" gives "ab"
      // and "cd".
      if (++row == screen.size())
        screen.emplace_back();
    } else if (c == '\x1b' && at + 1 < output.size() && output[at + 1] == '[') {
      // The sequence ends at the first byte from 0x40 to 0x7e. An unfinished one runs to the end
      // of the output and shows nothing.
      size_t end = at + 2;
      while (end < output.size() && (output[end] < 0x40 || output[end] > 0x7e))
        ++end;
      if (end < output.size() && output[end] == 'K' && column < screen[row].size())
        screen[row].resize(column);
      at = end;
    } else {
      // Text after a carriage return overwrites in place and leaves the rest: "100%\r5%" shows as
      // "5%0%".
      std::string& line = screen[row];
      if (line.size() <= column)
        line.resize(column + 1, ' ');
      line[column++] = c;
    }
  }
  // For a line of blanks only, find_last_not_of() gives npos, and npos + 1 is 0, so the whole line
  // is erased.
  for (std::string& line : screen)
    line.erase(line.find_last_not_of(' ') + 1);
  while (!screen.empty() && screen.back().empty())
    screen.pop_back();
  return screen;
}

}  // namespace

int PtyProcess::wait(int timeoutMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Reading goes on until the terminal closes, since a child with much to print would block on a
  // full terminal and never exit.
  while (terminal_->master >= 0 && Clock::now() < deadline)
    readSome(std::min(remainingMs(deadline), 100));
  screen_ = shownLines(output_);
  bool timedOut = false;
  const int status = waitForChild(pid_, deadline, timedOut);
  // The number is free for reuse after reaping, so the destructor must not signal it.
  pid_ = -1;
  // A timeout and a death by signal both give -1.
  if (timedOut || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

}  // namespace KivoTest
