// The HTTPS stand-in of the Windows tests, a native program of the Linux
// build: Wine runs it for each HttpsServer, which has no TLS server of its
// own there.
//
// Usage: kivotest_httpsstandin CONTROL_PORT KEY
//   Connects to 127.0.0.1:CONTROL_PORT, sends KEY as its first line, then
//   serves as support/httpsstandin.h describes until the connection closes.
//   Exit status 0 after a stop or a closed connection, 2 on bad usage or a
//   failed start of the control connection.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "kivolicensecore/socketio.h"
#include "support/httpsserver.h"
#include "support/httpsstandin.h"
#include "support/tempdir.h"

namespace {

using KivoLicenseCore::Deadline;
using KivoLicenseCore::NativeSocket;
using KivoTest::HttpsServer;

constexpr int kReplySeconds = 30;

int fail(const std::string& message) {
  std::fprintf(stderr, "kivotest_httpsstandin: %s\n", message.c_str());
  return 2;
}

// Answers the commands until the tests stop the server or go away. A test
// that went quiet for the server's lifetime and five minutes more is gone.
void answer(NativeSocket control, std::string& buffer, std::unique_ptr<HttpsServer> server) {
  const int quietSeconds = server->options().lifetimeSeconds + 300;
  std::string command;
  while (KivoTest::receiveLine(control, buffer, command, Deadline::inSeconds(quietSeconds))) {
    std::string reply;
    if (command == "requests") {
      reply = KivoTest::encodeRequests(server->requests());
    } else if (command == "failed") {
      reply = nlohmann::json{{"failed", server->failedHandshakes()}}.dump();
    } else if (command == "stop") {
      server.reset();
      reply = "stopped";
    } else {
      reply = nlohmann::json{{"error", "unknown command"}}.dump();
    }
    if (!KivoTest::sendLine(control, reply, Deadline::inSeconds(kReplySeconds)) || !server)
      return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3)
    return fail("usage: kivotest_httpsstandin CONTROL_PORT KEY");
  const long controlPort = std::strtol(argv[1], nullptr, 10);
  if (controlPort <= 0 || controlPort > 65535)
    return fail("bad control port");
  std::string error;
  if (!KivoLicenseCore::initializeSockets(error))
    return fail(error);
  const KivoLicenseCore::UniqueSocket control = KivoLicenseCore::openTcpSocket();
  if (!control.valid() ||
      !KivoLicenseCore::connectSocket(control.get(), KivoLicenseCore::kLoopbackIpv4,
                                      static_cast<uint16_t>(controlPort))) {
    return fail("cannot connect to the control port");
  }
  std::string buffer;
  std::string line;
  HttpsServer::Options options;
  if (!KivoTest::sendLine(control.get(), argv[2], Deadline::inSeconds(kReplySeconds)) ||
      !KivoTest::receiveLine(control.get(), buffer, line, Deadline::inSeconds(kReplySeconds)) ||
      !KivoTest::decodeOptions(line, options)) {
    return fail("no options on the control connection");
  }

  std::unique_ptr<HttpsServer> server(new HttpsServer(options));
  const std::string ca = server->started() ? KivoTest::readTextFile(server->caFile()) : "";
  const std::string reply =
      nlohmann::json{{"error", server->error()}, {"port", server->port()}, {"ca", ca}}.dump();
  if (!KivoTest::sendLine(control.get(), reply, Deadline::inSeconds(kReplySeconds)))
    return 0;
  answer(control.get(), buffer, std::move(server));
  return 0;
}
