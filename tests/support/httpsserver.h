#ifndef KIVOTEST_HTTPSSERVER_H_
#define KIVOTEST_HTTPSSERVER_H_

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/tempdir.h"

namespace KivoTest {

// One request as the stand-in server received it.
struct RecordedRequest {
  std::string method;
  std::string path;
  // In the order received; names as sent, values trimmed.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header called `name` in any case; "" when none.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

// A stand-in license server for tests: HTTPS on 127.0.0.1 on a free port.
// Construction generates a test CA and a server certificate for 127.0.0.1
// and localhost, writes the CA to caFile() (hand it to the tool as
// "ca_bundle_path") and starts serving on a thread of its own; destruction
// stops it. It also stops by itself after `lifetimeSeconds` or
// `maxConnections`. One connection at a time, one request per connection.
//
//   POST loginPath: a JSON body whose "email" and "password" strings match
//     gives 200 {"jwt": token}; a JSON body that does not gives 401
//     {"message": refusalMessage}; anything else 400 {"message": ...}.
//     `loginMode` can replace this answer.
//   GET versionPath: 200 {"version": version}.
//   Anything else: 404 {"message": "Not found"}.
//
// Every request is recorded before it is answered, so once a client has its
// reply, requests() shows the request. Thread safety: the accessors may be
// called while the server runs.
//
// On Windows the server is a native program of the Linux build (its path
// given at configure time), started for each HttpsServer and driven over a
// loopback control connection; caFile() is then a copy in a Windows folder.
class HttpsServer {
 public:
  enum class LoginMode {
    Credentials,   // as described above
    NotJson,       // 500 with a body that is not JSON
    TokenNotText,  // 200 {"jwt": 12345}
    Scripted,      // scriptedStatus with scriptedBody
  };

  struct Options {
    std::string email = "user@example.com";
    std::string password = "s3cret-Pa55";
    std::string token = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1c2VyQGV4YW1wbGUuY29tIn0.c2lnbmF0dXJl";
    std::string refusalMessage = "Invalid email or password";
    std::string loginPath = "/api/v2/login";
    std::string versionPath = "/api/v2/ping";
    std::string version = "2.7.1";
    LoginMode loginMode = LoginMode::Credentials;
    int scriptedStatus = 200;
    std::string scriptedBody;
    // Waits this long before every reply (for timeouts).
    int replyDelayMs = 0;
    // When > 0 the reply body goes out in pieces of this many bytes, 20 ms
    // apart, so a client sees it in several reads.
    size_t bodyPieceSize = 0;
    // Send the body with "Transfer-Encoding: chunked", one chunk per piece.
    bool chunked = false;
    // After the reply head, a chunked body that never ends: the start of
    // a token, then letters until the client goes away or the server stops.
    bool endlessBody = false;
    // Serve a certificate issued by another CA than the one in caFile().
    bool untrustedCertificate = false;
    int lifetimeSeconds = 120;
    int maxConnections = 200;
  };

  HttpsServer();
  explicit HttpsServer(Options options);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // False when setting up failed; error() says why.
  bool started() const { return started_; }
  const std::string& error() const { return error_; }

  int port() const { return port_; }
  // "https://127.0.0.1:<port>" ("https://localhost:<port>" on Windows),
  // without a trailing "/".
  std::string url() const;
  // PEM file of the test CA.
  const std::string& caFile() const { return caFile_; }
  const Options& options() const { return options_; }

  std::vector<RecordedRequest> requests() const;
  // Connections that the client left without a request because it refused
  // TLS: a failed handshake (e.g. the client did not trust the certificate),
  // or an end right after it, before any byte of a request.
  int failedHandshakes() const;

 private:
  // The running server; each platform has its own.
  class Impl;
  struct ImplDelete {
    void operator()(Impl* impl) const;
  };
  // Sets port_ and impl_, or error_. Defined with Impl.
  bool start();

  Options options_;
  TempDir dir_;
  std::string caFile_;
  std::string error_;
  bool started_ = false;
  int port_ = 0;
  std::unique_ptr<Impl, ImplDelete> impl_;
};

}  // namespace KivoTest

#endif  // KIVOTEST_HTTPSSERVER_H_
