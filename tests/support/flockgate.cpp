// flockgate: a library that tests preload (LD_PRELOAD) into one tool run to
// hold it at its first flock() of a file named "cip.lock", as a slow
// scheduler could. With KIVOTEST_FLOCK_GATE=PATH set, that call creates PATH
// and waits until the test removes it (at most 20 s); then the real flock()
// runs. Without the variable, or for other files, flock() is unchanged.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool isClientLock(int fd) {
  char target[4096] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
  static const char kName[] = "/cip.lock";
  const size_t nameLength = sizeof(kName) - 1;
  return n >= static_cast<ssize_t>(nameLength) &&
         std::strcmp(target + n - static_cast<ssize_t>(nameLength), kName) == 0;
}

void holdAtGate(const char* gate) {
  const int fd = ::open(gate, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0)
    ::close(fd);
  for (int i = 0; i < 2000 && ::access(gate, F_OK) == 0; ++i)
    ::usleep(10000);
}

}  // namespace

extern "C" int flock(int fd, int operation) {
  using Flock = int (*)(int, int);
  static Flock real = reinterpret_cast<Flock>(::dlsym(RTLD_NEXT, "flock"));
  static bool passed = false;
  const char* gate = std::getenv("KIVOTEST_FLOCK_GATE");
  if (!passed && gate != nullptr && gate[0] != '\0' && isClientLock(fd)) {
    passed = true;
    holdAtGate(gate);
  }
  return real(fd, operation);
}
