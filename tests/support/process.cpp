/*
 * Splits and searches text, and waits for output from a child on a pseudo-terminal. Both waits
 * search output_, the text collected so far, and call readSome for more until they find a match,
 * time runs out or the output ends. The deadline is fixed once on a steady clock, so the timeout
 * bounds the whole wait and not a single read.
 */
#include "support/process.h"

#include <algorithm>
#include <chrono>

// The platform's part, the child processes themselves, is in
// process_posix.cpp and process_windows.cpp.

namespace KivoTest {

namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    result.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return result;
}

size_t countOf(const std::string& text, const std::string& piece) {
  size_t count = 0;
  // Moving on by one character counts overlaps: "aa" occurs twice in "aaa".
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
    ++count;
  return count;
}

bool PtyProcess::waitFor(const std::string& text, int timeoutMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (output_.find(text) == std::string::npos) {
    if (Clock::now() >= deadline || !readSome(std::min(remainingMs(deadline), 100))) {
      // Searches once more, because the last read may have added the text just as the output
      // ended.
      return output_.find(text) != std::string::npos;
    }
  }
  return true;
}

bool PtyProcess::nextLine(const std::string& prefix, size_t& from, std::string& line,
                          int timeoutMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Starts again at from after each read, since a line still without its LF was skipped. from
    // moves only on a match, so a failed call loses nothing.
    size_t start = from;
    for (size_t end = output_.find('\n', start); end != std::string::npos;
         start = end + 1, end = output_.find('\n', start)) {
      std::string candidate = output_.substr(start, end - start);
      if (!candidate.empty() && candidate.back() == '\r')
        candidate.pop_back();
      if (candidate.compare(0, prefix.size(), prefix) == 0) {
        line = candidate;
        from = end + 1;
        return true;
      }
    }
    if (Clock::now() >= deadline || !readSome(std::min(remainingMs(deadline), 100)))
      return false;
  }
}

}  // namespace KivoTest
