#ifndef KIVOTEST_HELDCONNECTIONS_TEST_H_
#define KIVOTEST_HELDCONNECTIONS_TEST_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/servicewire.h"
#include "support/tempdir.h"

// What the tests of held connections share, on every platform and on those
// where the descriptor limit of the service can be set.
namespace KivoTest {

// The tool with `arguments`; a reply that has not come after 20 s fails
// the call instead of waiting out a held connection.
ProcessResult runToolAnsweringSoon(const std::vector<std::string>& arguments);

// The port in the home's port file.
uint16_t servicePort(const TempHome& home);

// `count` connections to `port` that send nothing; a failed one fails the
// test.
std::vector<std::unique_ptr<ServiceConnection>> holdConnections(uint16_t port, size_t count);

// A slow client: sends `start`, a request that is not whole, then a blank
// every 100 ms for 20 s, until the service closes the connection.
class Trickler {
 public:
  Trickler(uint16_t port, const std::string& start);
  ~Trickler();
  Trickler(const Trickler&) = delete;
  Trickler& operator=(const Trickler&) = delete;
  // Waits until the connection was closed by the service (true) or the
  // 20 s have passed (false).
  bool dropped();

 private:
  ServiceConnection connection_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> dropped_{false};
  std::thread thread_;
};

}  // namespace KivoTest

#endif  // KIVOTEST_HELDCONNECTIONS_TEST_H_
