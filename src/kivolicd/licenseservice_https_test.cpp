// The service's one request to the license server, against the HTTPS
// stand-in on 127.0.0.1.
#include <string>

#include <gtest/gtest.h>

#include "servicefixture.h"
#include "servicerequest.h"
#include "support/httpsserver.h"
#include "support/servicewire.h"

namespace Kivolicd {
namespace {

using KivoTest::ReplyStatus;
using KivoTest::requestLine;

// The three queries share one server and one service, so each step relies on the settings and the
// request count left by the step before.
TEST_F(Operations, ServerVersionAsksTheLicenseServer) {
  KivoTest::HttpsServer server;
  ASSERT_TRUE(server.started()) << server.error();
  // Both settings must be in place before the first query: the address to reach the server, and
  // its CA file so that its certificate can be verified.
  for (const std::string& setting :
       {"server_addr -value " + server.url(), "ca_bundle_path -value " + server.caFile()}) {
    ASSERT_TRUE(ask(requestLine("set_settings", " -key " + setting)).success);
  }
  ReplyStatus status = ask(requestLine("serverversion"));
  EXPECT_TRUE(status.success) << status.message;
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(status.message, server.options().version);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].path, "/api/v2/ping");

  // Only the path changes, so the connection still works and the failure comes from the HTTP
  // status alone.
  ASSERT_TRUE(
      ask(requestLine("set_settings", " -key version_query_access_point -value /missing")).success);
  status = ask(requestLine("serverversion"));
  EXPECT_FALSE(status.success);
  EXPECT_EQ(status.code, kStatusServerUnreachable);
  EXPECT_EQ(status.message, "License server at " + server.url() + " answered with HTTP status 404");

  // Plain http is refused before anything is sent.
  const std::string plain = "http://127.0.0.1:" + std::to_string(server.port());
  ASSERT_TRUE(ask(requestLine("set_settings", " -key server_addr -value " + plain)).success);
  // The working path is put back, which leaves the scheme as the only reason for the next failure.
  ASSERT_TRUE(
      ask(requestLine("set_settings", " -key version_query_access_point -value /api/v2/ping"))
          .success);
  status = ask(requestLine("serverversion"));
  EXPECT_FALSE(status.success);
  EXPECT_EQ(status.message, "Could not reach the license server at " + plain);
  // Still the two requests from before, the ping and the missing path; the plain http query never
  // arrived.
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace Kivolicd
