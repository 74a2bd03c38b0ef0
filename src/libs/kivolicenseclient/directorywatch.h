#ifndef KIVOLICENSECLIENT_DIRECTORYWATCH_H_
#define KIVOLICENSECLIENT_DIRECTORYWATCH_H_

#include <chrono>
#include <string>

#include "kivolicensecore/childprocess.h"
#ifndef _WIN32
#include "kivolicensecore/uniquefd.h"
#endif

namespace KivoLicenseClient {

// Lets a waiting client sleep until an entry of one directory changes: a
// file is created, moved in or out, removed, or closed after being opened
// for writing. Closes of the file named `quietName` do not count: clients
// that only try a lock open and close it for writing on every try, and
// would wake each other without end.
// When the directory cannot be watched (it is missing, or the system refuses
// a watch), waitForChange() sleeps its whole timeout, so a caller degrades
// to a fixed-interval poll. Events that arrive between construction and a
// wait are kept and end that wait at once. One thread.
class DirectoryWatch {
 public:
  DirectoryWatch(const std::string& directory, const std::string& quietName);
  ~DirectoryWatch();
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

  bool watching() const;
  // Returns once a change counted above has happened since the previous call
  // (or construction), or when `timeout` has passed, or as soon as `child`
  // (when given) has ended; true for a change.
  bool waitForChange(std::chrono::milliseconds timeout,
                     KivoLicenseCore::ChildProcess* child = nullptr);

 private:
  // Reads the queued events; true when one of them counts.
  bool drainEvents();

#ifdef _WIN32
  // The change notification handle; closed on destruction.
  void* notification_ = nullptr;
  std::string directory_;
#else
  KivoLicenseCore::UniqueFd fd_;
#endif
  std::string quietName_;
};

}  // namespace KivoLicenseClient

#endif  // KIVOLICENSECLIENT_DIRECTORYWATCH_H_
