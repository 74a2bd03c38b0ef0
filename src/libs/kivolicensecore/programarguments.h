#ifndef KIVOLICENSECORE_PROGRAMARGUMENTS_H_
#define KIVOLICENSECORE_PROGRAMARGUMENTS_H_

#include <string>
#include <vector>

namespace KivoLicenseCore {

// The program's command line in UTF-8, read once by a thin main() and passed
// on as argc/argv. On POSIX that is argv as given. On Windows the C
// runtime's argv is in the ANSI code page, which loses every character it
// cannot spell, so the wide command line is read and converted instead.
// values() stays valid, null-terminated, as long as the object lives.
class ProgramArguments {
 public:
  ProgramArguments(int argc, char** argv);
  ProgramArguments(const ProgramArguments&) = delete;
  ProgramArguments& operator=(const ProgramArguments&) = delete;

  int count() const { return static_cast<int>(arguments_.size()); }
  char** values() { return pointers_.data(); }

 private:
  std::vector<std::string> arguments_;
  std::vector<char*> pointers_;
};

// The UTF-8 arguments of this process, the program's name first. Never
// fails: on Windows, should the wide command line not be readable, the
// C runtime's argv comes back as it is.
std::vector<std::string> utf8Arguments(int argc, char** argv);

}  // namespace KivoLicenseCore

#endif  // KIVOLICENSECORE_PROGRAMARGUMENTS_H_
