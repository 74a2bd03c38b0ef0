/*
 * Drives the HTTP client against a local TLS server and checks both ends of each exchange: what
 * the caller gets back and what the server recorded. Header parsing, the header list and the
 * options carried by a built request are checked without any traffic. A LogCapture placed before a
 * call collects the log, so that failures, debug lines and the masking of secrets can be compared
 * as text. An exchange succeeds only after the client has been pointed at the server's own CA
 * file, since the system's certificates do not vouch for it.
 */
#include "kivolicenseservice/httpclient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kivolicensecore/logger.h"
#include "support/httpsserver.h"
#include "support/logcapture.h"
#include "support/tempdir.h"

namespace KivoLicenseService {
namespace {

using KivoTest::HttpsServer;
using KivoTest::LogCapture;
using KivoTest::RecordedRequest;
using KivoTest::TempDir;

// The server counts a failed handshake a moment after the client gave up.
bool eventually(const std::function<bool()>& condition) {
  // A steady clock, so that a change of the system time can neither stretch nor cut the five
  // seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The condition is tested before the deadline, so one that already holds returns without a
  // sleep, and one that turns true during the last sleep still counts.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Leaves the other options at their defaults: strict revocation, no CA bundle, timeout -1. The
// address is stored as given, without the serverUrl() step of the Settings constructor, so the
// scheme has to be part of it.
HttpSettings settingsFor(const std::string& address) {
  HttpSettings settings;
  settings.serverAddress = address;
  return settings;
}

// A client as the login configures it, trusting the server's test CA.
struct Client {
  explicit Client(const HttpsServer& server) : http(settingsFor(server.url())) {
    http.setHttpsOnly(true);
    // Needed for an exchange to succeed: without it the client would use a system bundle, which
    // does not hold the test CA.
    http.setCaBundlePath(server.caFile());
  }
  HttpClient http;
};

// The layout matters: the POST test compares the received body with this text byte for byte, and
// the debug test expects the same line breaks and indentation in the log, with only the password
// replaced.
const char kLoginBody[] =
    "{\n    \"email\": \"user@example.com\",\n    \"password\": \"s3cret-Pa55\"\n}";

TEST(ParseHeadersTest, Table) {
  using Map = std::map<std::string, std::string>;
  const std::vector<std::pair<std::string, Map>> rows = {
      {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-A: 1\r\nX-A: 2\r\n",
       {{"Content-Type", "application/json"}, {"X-A", "2"}}},
      {"X-Blank:   padded value \t\r\nX-Empty:\r\n",
       {{"X-Blank", "padded value"}, {"X-Empty", ""}}},
      {"x-a: lower\r\nX-A: upper\r\n", {{"x-a", "lower"}, {"X-A", "upper"}}},
      {"X-Url: https://h:1/p\r\n", {{"X-Url", "https://h:1/p"}}},
      // An interim response and its blank separator line are walked through.
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nX-B: b\r\n\r\n", {{"X-B", "b"}}},
      // A bare line feed ends the headers.
      {"X-A: 1\n\nX-B: 2\n", {{"X-A", "1"}}},
      {"", {}},
  };
  for (const auto& row : rows)
    EXPECT_EQ(row.second, parseHeaders(row.first)) << row.first;
}

TEST(HttpRequestTest, HeaderList) {
  // The header list is complete after construction, so nothing is sent and the host need not
  // exist.
  const HttpRequest plain("https://h/x", "");
  const std::vector<std::string> expected = {"User-Agent: License daemon /3.4.0", "Accept: */*",
                                             "Content-Type: application/json", "charset: utf-8"};
  EXPECT_EQ(expected, plain.headerLines());

  const HttpRequest authorized("https://h/x", "Bearer abc");
  // An assert, because the lines below read element 0 and start a range at begin() + 1, which an
  // empty list would not allow.
  ASSERT_EQ(5u, authorized.headerLines().size());
  EXPECT_EQ("Authorization: Bearer abc", authorized.headerLines()[0]);
  // Authorization goes in front: without its one line, the other four are the same and in the same
  // order.
  EXPECT_EQ(expected, std::vector<std::string>(authorized.headerLines().begin() + 1,
                                               authorized.headerLines().end()));
}

TEST(HttpRequestTest, VerifiesTheServerWithTheConfiguredBundleOrTheSystemDirectory) {
  HttpsServer server;
  ASSERT_TRUE(server.started()) << server.error();
  const std::string url = server.url() + "/api/v2/ping";
  {
    // No bundle: the system's directory, which does not know the test CA.
    HttpRequest request(url, "");
    LogCapture log;
    const std::unique_ptr<HttpRequest::Result> result = request.doRequest("");
    // The transfer fails while the server's certificate is checked, before any reply. The status
    // is then 0, not the -1 a Result starts with.
    EXPECT_NE(0, result->transferCode);
    EXPECT_EQ(0, result->status);
    EXPECT_TRUE(log.has("HTTP transfer failed, URL: " + url + ": ")) << log.text();
  }
  {
    // The same URL again, differing only in the CA bundle, so the bundle alone decides between
    // failure and success.
    HttpRequest request(url, "");
    request.caBundlePath = server.caFile();
    const std::unique_ptr<HttpRequest::Result> result = request.doRequest("");
    EXPECT_EQ(0, result->transferCode);
    EXPECT_EQ(200, result->status);
    EXPECT_EQ("{\"version\":\"2.7.1\"}", result->body);
    // A find() result of 0 means that the raw headers begin with the status line; it is
    // parseHeaders() that leaves it out.
    EXPECT_EQ(0u, result->rawHeaders.find("HTTP/1.1 200 OK\r\n")) << result->rawHeaders;
  }
  // The first attempt is not among the recorded requests, as it ended before any HTTP was sent.
  EXPECT_EQ(1u, server.requests().size());
}

TEST(HttpClientTest, RequestsCarryTheClientOptions) {
  struct Row {
    int32_t configured;
    int32_t expected;
  };
  // Zero is the edge: it is not negative, so it replaces the 60 and reaches the request as 0.
  // Treating 0 as "not set" would break that row.
  for (const Row& row : {Row{-1, 60}, Row{-5, 60}, Row{0, 0}, Row{10, 10}}) {
    HttpClient client(settingsFor("https://h"));
    client.setRequestTimeout(row.configured);
    EXPECT_EQ(row.expected, client.makeRequest("https://h/x", "")->timeoutSeconds)
        << row.configured;
  }

  HttpClient client(settingsFor("https://h"));
  const std::unique_ptr<HttpRequest> defaults = client.makeRequest("https://h/x", "");
  EXPECT_FALSE(defaults->httpsOnly);
  EXPECT_EQ(CertificateRevokeCheck::Strict, defaults->revokeCheck);

  client.setHttpsOnly(true);
  client.setRevokeCheck(CertificateRevokeCheck::Off);
  client.setCaBundlePath("/explicit/ca.pem");
  // A request has option fields of its own, so the new values are looked up in one made after the
  // setters ran.
  const std::unique_ptr<HttpRequest> configured = client.makeRequest("https://h/x", "");
  EXPECT_TRUE(configured->httpsOnly);
  EXPECT_EQ(CertificateRevokeCheck::Off, configured->revokeCheck);
  EXPECT_EQ("/explicit/ca.pem", configured->caBundlePath);

  client.setCaBundlePath("");
  // Compared with findCaBundle() and not with a fixed path, as the result depends on the machine;
  // where no candidate exists, both sides are empty.
  EXPECT_EQ(findCaBundle(), client.makeRequest("https://h/x", "")->caBundlePath);
}

TEST(HttpClientTest, PostsThePayloadWithTheHeaderList) {
  HttpsServer server;
  ASSERT_TRUE(server.started()) << server.error();
  Client client(server);
  HttpResponse response;
  ASSERT_TRUE(client.http.sendRequest(response, kLoginBody, "/api/v2/login", ""));
  EXPECT_EQ(200, response.status);
  EXPECT_EQ("{\"jwt\":\"" + server.options().token + "\"}", response.body);
  EXPECT_EQ("application/json", response.headers["Content-Type"]);
  // Ties the header to the body: the number of bytes announced is the number handed to the caller.
  EXPECT_EQ(std::to_string(response.body.size()), response.headers["Content-Length"]);

  const std::vector<RecordedRequest> requests = server.requests();
  ASSERT_EQ(1u, requests.size());
  const RecordedRequest& request = requests[0];
  EXPECT_EQ("POST", request.method);
  EXPECT_EQ("/api/v2/login", request.path);
  EXPECT_EQ(kLoginBody, request.body);
  EXPECT_EQ("License daemon /3.4.0", request.header("User-Agent"));
  EXPECT_EQ("*/*", request.header("Accept"));
  EXPECT_EQ("application/json", request.header("Content-Type"));
  EXPECT_EQ("utf-8", request.header("charset"));
  // An empty authorization leaves the header out altogether; it is not sent with an empty value.
  EXPECT_FALSE(request.hasHeader("Authorization"));
}

TEST(HttpClientTest, AnEmptyPayloadSendsAGetWithTheSameHeaders) {
  HttpsServer server;
  ASSERT_TRUE(server.started()) << server.error();
  Client client(server);
  HttpResponse response;
  ASSERT_TRUE(client.http.sendRequest(response, "", "/api/v2/ping", "Bearer t"));
  EXPECT_EQ(200, response.status);
  EXPECT_EQ("{\"version\":\"2.7.1\"}", response.body);
  const std::vector<RecordedRequest> requests = server.requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("GET", requests[0].method);
  EXPECT_EQ("", requests[0].body);
  // The header list does not depend on the method, so even a GET without a body names a content
  // type.
  EXPECT_EQ("application/json", requests[0].header("Content-Type"));
  EXPECT_EQ("Bearer t", requests[0].header("Authorization"));
}

TEST(HttpClientTest, AnyHttpStatusIsACompletedTransfer) {
  HttpsServer server;
  ASSERT_TRUE(server.started()) << server.error();
  Client client(server);
  HttpResponse response;
  // A refused login still returns true, so callers have to look at the status to learn whether the
  // server accepted it.
  ASSERT_TRUE(client.http.sendRequest(response, R"({"email": "x", "password": "wrong"})",
                                      "/api/v2/login", ""));
  EXPECT_EQ(401, response.status);
  EXPECT_EQ(R"({"message":"Invalid email or password"})", response.body);
  // The response object is used a second time: a completed transfer overwrites the old status, 401
  // becoming 404.
  ASSERT_TRUE(client.http.sendRequest(response, "", "/nowhere", ""));
  EXPECT_EQ(404, response.status);
}

// Every option of the settings reaches the request without a further call:
// the trusted CA file alone lets the exchange succeed.
TEST(HttpClientTest, TheSettingsConfigureTheClientAtConstruction) {
  HttpsServer server;
  ASSERT_TRUE(server.started()) << server.error();
  HttpSettings settings = settingsFor(server.url());
  settings.caBundlePath = server.caFile();
  settings.revokeCheck = CertificateRevokeCheck::Off;
  settings.requestTimeout = 7;
  // Built directly and not through Client, which would set the CA file and https-only itself and
  // so hide an option that was not taken over.
  HttpClient client(settings);

  const std::unique_ptr<HttpRequest> request = client.makeRequest("https://h/x", "");
  EXPECT_EQ(server.caFile(), request->caBundlePath);
  EXPECT_EQ(CertificateRevokeCheck::Off, request->revokeCheck);
  EXPECT_EQ(7, request->timeoutSeconds);
  // The settings have no https-only option, so it stays off until setHttpsOnly() is called.
  EXPECT_FALSE(request->httpsOnly);

  HttpResponse response;
  ASSERT_TRUE(client.sendRequest(response, "", "/api/v2/ping", ""));
  EXPECT_EQ(200, response.status);
  const std::vector<RecordedRequest> requests = server.requests();
  // One request in all: makeRequest() above only built an object and contacted nobody.
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("/api/v2/ping", requests[0].path);

  settings.caBundlePath.clear();
  // An empty path in the settings goes through the same search as setCaBundlePath("").
  EXPECT_EQ(findCaBundle(), HttpClient(settings).makeRequest("https://h/x", "")->caBundlePath);
}

// Each transfer that cannot complete returns false, leaves the response
// alone and logs libcurl's reason.
TEST(HttpClientTest, FailedTransfers) {
  HttpsServer server;
  ASSERT_TRUE(server.started()) << server.error();
  // The lambda is called at once, which allows one option to be changed inside the constructor's
  // argument.
  HttpsServer untrusted(HttpsServer::Options{[] {
    HttpsServer::Options options;
    options.untrustedCertificate = true;
    return options;
  }()});
  ASSERT_TRUE(untrusted.started()) << untrusted.error();
  TempDir dir;

  struct Row {
    std::string name;
    std::string address;
    std::string caFile;
    std::string logged;
  };
  // Points at the port of the running server, so that a plain request let through by mistake would
  // reach it and show in the counts after the loop.
  const std::string httpAddress = "http://127.0.0.1:" + std::to_string(server.port());
  // The expected texts stop before libcurl's own reason, whose wording can differ between its
  // versions. The URL is address plus access point, so the empty address logs just /api/v2/login.
  // A missing CA file has a message of its own, which names the file and not the URL.
  const std::vector<Row> rows = {
      {"http scheme", httpAddress, server.caFile(),
       "[ERROR] [httpclient]: HTTP transfer failed, URL: " + httpAddress + "/api/v2/login: "},
      {"untrusted certificate", untrusted.url(), untrusted.caFile(),
       "[ERROR] [httpclient]: HTTP transfer failed, URL: " + untrusted.url() + "/api/v2/login: "},
      {"missing CA file", server.url(), dir.file("missing.pem"),
       "[ERROR] [httpclient]: CA bundle file " + dir.file("missing.pem") + " does not exist"},
      {"empty address", "", server.caFile(),
       "[ERROR] [httpclient]: HTTP transfer failed, URL: /api/v2/login: "},
      {"closed port", "https://127.0.0.1:1", server.caFile(),
       "[ERROR] [httpclient]: HTTP transfer failed, URL: https://127.0.0.1:1/api/v2/login: "},
  };
  for (const Row& row : rows) {
    HttpClient client(settingsFor(row.address));
    client.setHttpsOnly(true);
    client.setCaBundlePath(row.caFile);
    HttpResponse response;
    // Marker values that no real exchange would produce, 7 being no HTTP status, so any write to
    // the response shows.
    response.status = 7;
    response.body = "untouched";
    LogCapture log;
    EXPECT_FALSE(client.sendRequest(response, kLoginBody, "/api/v2/login", "")) << row.name;
    EXPECT_EQ(7, response.status) << row.name;
    EXPECT_EQ("untouched", response.body) << row.name;
    EXPECT_TRUE(log.has(row.logged)) << row.name << "\n" << log.text();
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(untrusted.requests().empty());
  EXPECT_TRUE(eventually([&] { return untrusted.failedHandshakes() >= 1; }));
  // Neither the plain http row nor the one with the missing CA file may get as far as a handshake
  // with this server.
  EXPECT_EQ(0, server.failedHandshakes());
}

TEST(HttpClientTest, WithoutHttpsOnlyAPlainHttpAddressIsStillTried) {
  // The server speaks TLS only, so the plain request fails, but it does
  // arrive, unlike with the https restriction.
  HttpsServer server;
  ASSERT_TRUE(server.started()) << server.error();
  HttpClient client(settingsFor("http://127.0.0.1:" + std::to_string(server.port())));
  // Bounds the wait in case the server keeps the plain connection open; the default would be 60
  // seconds.
  client.setRequestTimeout(5);
  HttpResponse response;
  LogCapture log;
  client.sendRequest(response, "", "/api/v2/ping", "");
  // This is libcurl's text for a scheme it may not use, so its absence shows that the request was
  // not refused up front.
  EXPECT_FALSE(log.has("Unsupported protocol")) << log.text();
  EXPECT_TRUE(eventually([&] { return server.failedHandshakes() == 1; }));
}

TEST(HttpClientTest, TheTimeoutEndsASlowTransferAndZeroWaits) {
  HttpsServer::Options options;
  // Longer than the one second timeout of the first block, yet short enough for the second block
  // to wait it out.
  options.replyDelayMs = 2500;
  HttpsServer server(options);
  ASSERT_TRUE(server.started()) << server.error();
  HttpResponse response;
  {
    Client client(server);
    client.http.setRequestTimeout(1);
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.http.sendRequest(response, "", "/api/v2/ping", ""));
    // The transfer should end after about 1000 ms. The limit of 2400 leaves room for a slow
    // machine but stays below the delay of 2500, so a client that waited for the reply would fail
    // here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2400));
    EXPECT_TRUE(log.has("HTTP transfer failed, URL: " + server.url() + "/api/v2/ping: Timeout"))
        << log.text();
  }
  {
    Client client(server);
    // Zero means no limit to libcurl. A limit of 60 would pass here as well;
    // RequestsCarryTheClientOptions is what tells the two apart.
    client.http.setRequestTimeout(0);
    EXPECT_TRUE(client.http.sendRequest(response, "", "/api/v2/ping", ""));
    EXPECT_EQ(200, response.status);
  }
}

TEST(HttpClientTest, DebugLinesShowTheTransferWithSecretsMasked) {
  HttpsServer server;
  ASSERT_TRUE(server.started()) << server.error();
  Client client(server);
  HttpResponse response;
  LogCapture log(KivoLicenseCore::DEBUG);
  ASSERT_TRUE(client.http.sendRequest(response, kLoginBody, "/api/v2/login", ""));
  const std::string text = log.text();
  EXPECT_TRUE(log.has("[DEBUG] [httpclient.cpp]: POST to URL: " + server.url() + "/api/v2/login"))
      << text;
  // Only the value is masked, while its name, the quotes and the layout stay. The mask has eight
  // characters for a password of eleven, so it does not give the length away.
  EXPECT_TRUE(
      log.has("Payload to send:\n{\n    \"email\": \"user@example.com\",\n"
              "    \"password\": \"********\"\n}"))
      << text;
  // The count is that of the real body, not of the masked text printed after it.
  EXPECT_TRUE(log.has("[200] " + std::to_string(response.body.size()) +
                      " bytes retrieved from license server:\n{\"jwt\":\"********\"}"))
      << text;
  // The whole log is searched, not just the two lines above, so a secret that slips out through
  // another message is found too.
  EXPECT_EQ(std::string::npos, text.find("s3cret-Pa55"));
  EXPECT_EQ(std::string::npos, text.find(server.options().token));
  // At DEBUG the byte-level trace stays off.
  EXPECT_EQ(0, log.count("[SILLY]"));
}

TEST(HttpClientTest, TheSillyTraceMasksSecretsAlsoInPieces) {
  HttpsServer::Options options;
  options.bodyPieceSize = 9;  // the token arrives cut into several reads
  HttpsServer server(options);
  ASSERT_TRUE(server.started()) << server.error();
  Client client(server);
  HttpResponse response;
  LogCapture log(KivoLicenseCore::SILLY);
  ASSERT_TRUE(
      client.http.sendRequest(response, kLoginBody, "/api/v2/login", "Bearer QQQ-TOPSECRET-777"));
  // Masking concerns the log alone: the caller must still get the real token, put together from
  // its pieces.
  ASSERT_EQ("{\"jwt\":\"" + server.options().token + "\"}", response.body);
  const std::string text = log.text();
  // Lower bounds, as the number of reads and writes a transfer takes is not fixed.
  EXPECT_GE(log.count("[SILLY] [httpclient.cpp]: <= Recv data: "), 3) << text;
  EXPECT_GE(log.count("[SILLY] [httpclient.cpp]: => Send data: "), 1) << text;
  EXPECT_TRUE(log.has("[SILLY] [httpclient.cpp]: => Send header: POST /api/v2/login")) << text;
  EXPECT_TRUE(log.has("Authorization: ********")) << text;
  EXPECT_TRUE(log.has("[SILLY] [httpclient.cpp]: == Info: ")) << text;
  // The email must stay readable, so blanking whole bodies would not pass.
  EXPECT_TRUE(log.has("\"email\": \"user@example.com\"")) << text;
  // No piece of a secret that could identify it.
  const std::string token = server.options().token;
  for (const std::string& secret :
       {std::string("s3cret-Pa55"), token, std::string("QQQ-TOPSECRET-777")}) {
    // Slides a window of four characters over the secret. For the eleven of s3cret-Pa55, `at` runs
    // from 0 to 7, from "s3cr" to "Pa55". Adding 4 on the left avoids size() - 4, which would wrap
    // around for a shorter secret.
    for (size_t at = 0; at + 4 <= secret.size(); ++at) {
      ASSERT_EQ(std::string::npos, text.find(secret.substr(at, 4))) << secret.substr(at, 4) << "\n"
                                                                    << text;
    }
  }
}

// The trace shows a chunked body before it is decoded, so the chunk framing
// may stand inside a member name or between the name and its value. Chunks
// of at least four bytes, so that a leak shows as four bytes in a row.
TEST(HttpClientTest, TheSillyTraceMasksAChunkedReplyWhereverTheChunksEnd) {
  // The sizes move the first cut through {"jwt":"...: 4 ends after {"jw, inside the name; 5 after
  // {"jwt, before the closing quote; 7 after the colon, between the name and its value.
  for (const size_t pieceSize : {size_t{4}, size_t{5}, size_t{7}}) {
    SCOPED_TRACE(pieceSize);
    HttpsServer::Options options;
    options.chunked = true;
    options.bodyPieceSize = pieceSize;
    HttpsServer server(options);
    ASSERT_TRUE(server.started()) << server.error();
    Client client(server);
    HttpResponse response;
    LogCapture log(KivoLicenseCore::SILLY);
    ASSERT_TRUE(client.http.sendRequest(response, kLoginBody, "/api/v2/login", ""));
    const std::string token = server.options().token;
    // The caller gets the decoded body, without the chunk framing that the trace shows.
    ASSERT_EQ("{\"jwt\":\"" + token + "\"}", response.body);
    // Makes sure that the reply really came in chunks; otherwise the checks below would prove
    // nothing about framing.
    EXPECT_EQ("chunked", response.headers["Transfer-Encoding"]);
    const std::string text = log.text();
    EXPECT_GE(log.count("[SILLY] [httpclient.cpp]: <= Recv data: "), 2) << text;
    for (size_t at = 0; at + 4 <= token.size(); ++at) {
      ASSERT_EQ(std::string::npos, text.find(token.substr(at, 4))) << token.substr(at, 4) << "\n"
                                                                   << text;
    }
  }
}

}  // namespace
}  // namespace KivoLicenseService
