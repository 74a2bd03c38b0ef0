// The system's change notification on the directory. It does not name the
// changed entry, so the quiet name cannot be told apart; that costs nothing
// here: a client that fails to take the lock leaves the directory untouched
// (the open fails on the share mode), so only real changes wake a waiter.
#include "kivolicensecore/platform/windowsapi.h"

#include <thread>

#include "kivolicenseclient/directorywatch.h"
#include "kivolicensecore/platform/windowssupport.h"

namespace KivoLicenseClient {

DirectoryWatch::DirectoryWatch(const std::string& directory, const std::string& quietName)
    : directory_(directory), quietName_(quietName) {
  HANDLE handle =
      ::FindFirstChangeNotificationW(KivoLicenseCore::widePath(directory).c_str(), FALSE,
                                     FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE);
  if (handle != INVALID_HANDLE_VALUE)
    notification_ = handle;
}

DirectoryWatch::~DirectoryWatch() {
  if (notification_ != nullptr)
    ::FindCloseChangeNotification(notification_);
}

bool DirectoryWatch::watching() const {
  return notification_ != nullptr;
}

bool DirectoryWatch::waitForChange(std::chrono::milliseconds timeout,
                                   KivoLicenseCore::ChildProcess* child) {
  HANDLE handles[2];
  DWORD count = 0;
  if (notification_ != nullptr)
    handles[count++] = notification_;
  const bool childWatched = child != nullptr && child->waitHandle() != -1;
  if (childWatched)
    handles[count++] = reinterpret_cast<HANDLE>(child->waitHandle());
  if (count == 0) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  const DWORD ms = static_cast<DWORD>(timeout.count() > 0 ? timeout.count() : 0);
  // The first signalled handle in the array wins: a change before the end.
  const DWORD result = ::WaitForMultipleObjects(count, handles, FALSE, ms);
  // The caller looks at child->ended() after the wait: an end seen here must
  // be recorded, or every later wait returns at once until the caller's bound.
  if (child != nullptr)
    child->waitForEnd(std::chrono::milliseconds(0));
  if (notification_ == nullptr || result != WAIT_OBJECT_0)
    return false;
  // Armed again for the next change.
  ::FindNextChangeNotification(notification_);
  return true;
}

bool DirectoryWatch::drainEvents() {
  return false;
}

}  // namespace KivoLicenseClient
