#include "kivolicenseclient/directorywatch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "kivolicensecore/socketio.h"

namespace KivoLicenseClient {

namespace {

constexpr uint32_t kCountedEvents =
    IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF;

}  // namespace

bool DirectoryWatch::watching() const {
  return fd_.valid();
}

DirectoryWatch::DirectoryWatch(const std::string& directory, const std::string& quietName)
    : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), quietName_(quietName) {
  if (fd_.valid() && ::inotify_add_watch(fd_.get(), directory.c_str(), kCountedEvents) < 0)
    fd_.reset();
}

DirectoryWatch::~DirectoryWatch() = default;

bool DirectoryWatch::waitForChange(std::chrono::milliseconds timeout) {
  if (!fd_.valid()) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  const KivoLicenseCore::Deadline deadline(timeout);
  while (true) {
    if (drainEvents())
      return true;
    pollfd p{fd_.get(), POLLIN, 0};
    const int rc = ::poll(&p, 1, deadline.remainingMs());
    if (rc == 0 || (rc < 0 && errno != EINTR))
      return false;
  }
}

bool DirectoryWatch::drainEvents() {
  // Aligned as the kernel writes whole inotify_event records into it.
  alignas(inotify_event) char buffer[4096];
  bool counted = false;
  while (true) {
    const ssize_t length = ::read(fd_.get(), buffer, sizeof(buffer));
    if (length <= 0)
      return counted;
    for (ssize_t offset = 0; offset < length;) {
      inotify_event event;
      std::memcpy(&event, buffer + offset, sizeof(event));
      const char* name = buffer + offset + sizeof(inotify_event);
      const bool quiet = (event.mask & IN_CLOSE_WRITE) != 0 && event.len > 0 && quietName_ == name;
      if ((event.mask & kCountedEvents) != 0 && !quiet)
        counted = true;
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
    }
  }
}

}  // namespace KivoLicenseClient
