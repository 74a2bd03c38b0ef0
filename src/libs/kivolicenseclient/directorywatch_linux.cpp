/*
 * Waits for directory changes on a non-blocking inotify descriptor. waitForChange() loops: it
 * reads what is queued, looks at the child and the deadline, then sleeps until one of them may
 * have something new. drainEvents() empties the queue and decides what counts. An invalid
 * descriptor marks a directory that cannot be watched and leaves just the child and the deadline.
 */
#include "kivolicenseclient/directorywatch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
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

bool DirectoryWatch::waitForChange(std::chrono::milliseconds timeout,
                                   KivoLicenseCore::ChildProcess* child) {
  const KivoLicenseCore::Deadline deadline(timeout);
  const int childFd = child != nullptr ? static_cast<int>(child->waitHandle()) : -1;
  while (true) {
    // Read before the deadline test, so that even a zero timeout reports events already queued.
    if (fd_.valid() && drainEvents())
      return true;
    if ((child != nullptr && child->waitForEnd(std::chrono::milliseconds(0))) || deadline.passed())
      return false;
    pollfd fds[2] = {};
    nfds_t count = 0;
    if (fd_.valid())
      fds[count++] = {fd_.get(), POLLIN, 0};
    if (childFd >= 0)
      fds[count++] = {childFd, POLLIN, 0};
    int waitMs = deadline.remainingMs();
    // A child without a descriptor is looked at every few milliseconds.
    if (child != nullptr && childFd < 0)
      waitMs = std::min(waitMs, 5);
    if (count == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    } else if (::poll(fds, count, waitMs) < 0 && errno != EINTR) {
      // An interrupted poll() (EINTR) loops instead, with the remaining time computed anew.
      return false;
    }
  }
}

bool DirectoryWatch::drainEvents() {
  // Aligned as the kernel writes whole inotify_event records into it.
  alignas(inotify_event) char buffer[4096];
  bool counted = false;
  while (true) {
    const ssize_t length = ::read(fd_.get(), buffer, sizeof(buffer));
    // Reached with EAGAIN once the queue is empty, as the descriptor does not block.
    if (length <= 0)
      return counted;
    for (ssize_t offset = 0; offset < length;) {
      inotify_event event;
      std::memcpy(&event, buffer + offset, sizeof(event));
      const char* name = buffer + offset + sizeof(inotify_event);
      // Only the close is muted: creating, moving or deleting the quiet file still counts.
      // event.len is 0 when no name follows the record, and `name` must not be read then.
      const bool quiet = (event.mask & IN_CLOSE_WRITE) != 0 && event.len > 0 && quietName_ == name;
      if ((event.mask & kCountedEvents) != 0 && !quiet)
        counted = true;
      // Records vary in length: event.len covers the name with its padding.
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
    }
  }
}

}  // namespace KivoLicenseClient
