// Stopping the built service through the POSIX termination signals.
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "servicefixture.h"
#include "support/process.h"
#include "support/servicewire.h"
#include "support/tempdir.h"

namespace Kivolicd {
namespace {

using KivoTest::ServiceConnection;

TEST_F(Service, TerminationSignalsStopItCleanly) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    start({"--mode", "foreground"});
    ServiceConnection idle(port_);  // an open connection does not hold the exit up
    ASSERT_TRUE(idle.connected());
    ASSERT_EQ(::kill(static_cast<pid_t>(pidFromLock()), signal), 0);
    ASSERT_TRUE(exitedWithin(10000));
    const KivoTest::ProcessResult result = run_.get();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_NE(result.out.find("Termination signal received, shutting down"), std::string::npos)
        << result.out;
    EXPECT_FALSE(KivoTest::pathExists(portFile()));
    EXPECT_FALSE(KivoTest::pathExists(lockFile()));
  }
}

}  // namespace
}  // namespace Kivolicd
