#ifndef KIVOLICENSECORE_CHILDPROCESS_H_
#define KIVOLICENSECORE_CHILDPROCESS_H_

#include <chrono>
#include <cstdint>
#include <string>

namespace KivoLicenseCore {

// Watches a child that this process started (startProcess with a
// ChildStart), so that a starter waiting for what the child should produce
// notices at once when it ends instead. It holds the system's handle of the
// child: a pidfd on Linux (where the system has none, waitForEnd() looks
// every few milliseconds), a process handle on Windows. Never signals the
// child; reaps it only once its end is seen. One thread.
class ChildProcess {
 public:
  // `processId` must name a child of this process that is not reaped yet.
  explicit ChildProcess(uint32_t processId);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits up to `timeout` (zero: only looks) for the child's end; true once
  // it has ended, then and later.
  bool waitForEnd(std::chrono::milliseconds timeout);
  bool ended() const { return ended_; }
  // How the ended child ended: "exit status N" or "signal N".
  const std::string& endText() const { return endText_; }
  // The handle that becomes ready once the child has ended, for waits on
  // several things at once (a descriptor that polls readable on Linux);
  // -1 when there is none.
  std::intptr_t waitHandle() const { return handle_; }

 private:
  // Reaps the child when it has ended; never waits.
  bool reapIfEnded();

  uint32_t processId_;
  std::intptr_t handle_ = -1;
  bool ended_ = false;
  std::string endText_;
};

}  // namespace KivoLicenseCore

#endif  // KIVOLICENSECORE_CHILDPROCESS_H_
