#ifndef KIVOLICENSECLIENT_STARTUPNOTE_H_
#define KIVOLICENSECLIENT_STARTUPNOTE_H_

#include <chrono>

namespace KivoLicenseClient {

// The line a person at a terminal sees while the license service is slow to
// start: "Waiting for the license service to start (5 s)..." on `fd`, once
// the wait has lasted kStartupNoteDelay, rewritten in place at most once a
// second and erased by clear() or destruction. Writes nothing at all when
// `fd` is not a terminal, so scripts see the same output as without it.
// Write errors are ignored. One thread; does not own `fd`.
class StartupNote {
 public:
  static constexpr std::chrono::seconds kStartupNoteDelay{2};

  explicit StartupNote(int fd);
  ~StartupNote();
  StartupNote(const StartupNote&) = delete;
  StartupNote& operator=(const StartupNote&) = delete;

  // Shows or refreshes the line for a wait that has lasted `elapsed`.
  void update(std::chrono::steady_clock::duration elapsed);
  // Erases the line when one is shown.
  void clear();

 private:
  void write(const char* text, size_t length);

  int fd_;
  bool terminal_;
  // Whole seconds on the line shown; -1 while none is shown.
  long shownSeconds_ = -1;
};

}  // namespace KivoLicenseClient

#endif  // KIVOLICENSECLIENT_STARTUPNOTE_H_
