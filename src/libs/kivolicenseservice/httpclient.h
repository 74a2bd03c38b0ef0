#ifndef KIVOLICENSESERVICE_HTTPCLIENT_H_
#define KIVOLICENSESERVICE_HTTPCLIENT_H_

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kivolicenseservice/httpsettings.h"

namespace KivoLicenseService {

struct HttpResponse {
  std::string body;
  std::map<std::string, std::string> headers;
  int32_t status = 0;
};

// The most a reply's body (and, apart, its header lines) may hold: far more
// than any answer of the license server, and a bound on what a server that
// sends without end can make this process hold.
constexpr size_t kMaxReplyBytes = 1024 * 1024;

// Header lines to a map; the last occurrence of a name wins.
std::map<std::string, std::string> parseHeaders(const std::string& rawHeaders);

// One synchronous transfer. Not shared between threads.
class HttpRequest {
 public:
  struct Result {
    long status = -1;
    std::string body;
    std::string rawHeaders;
    int32_t transferCode = 0;
    // The reply went beyond kMaxReplyBytes and the transfer was ended;
    // transferCode then says it failed.
    bool tooLarge = false;
  };

  HttpRequest(std::string url, const std::string& authorization);
  ~HttpRequest();
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;

  // POST with `payload` as body, or GET when it is empty.
  std::unique_ptr<Result> doRequest(const std::string& payload);
  // The request header lines in the order they are sent.
  const std::vector<std::string>& headerLines() const { return headerLines_; }

  bool httpsOnly = false;
  int32_t timeoutSeconds = 60;
  std::string caBundlePath;
  CertificateRevokeCheck revokeCheck = CertificateRevokeCheck::Strict;

 private:
  struct Handle;
  std::string url_;
  std::vector<std::string> headerLines_;
  std::unique_ptr<Handle> handle_;
};

// Sends requests to the license server. Holds libcurl's global
// initialisation for its lifetime. Not shared between threads.
//
// Configured once, from the settings, at construction:
//   HttpClient client(HttpSettings(settings));
//   client.setHttpsOnly(true);
//   HttpResponse response;
//   if (!client.sendRequest(response, payload, accessPoint, authorization)) ...
class HttpClient {
 public:
  // Takes the server address, CA bundle, revocation policy and timeout of
  // `settings` (the CA bundle as setCaBundlePath() does).
  explicit HttpClient(const HttpSettings& settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Refuse every scheme but https. Off by default.
  void setHttpsOnly(bool httpsOnly);
  // The setters below replace one option taken from the settings.
  // Seconds; negative leaves the request's default of 60.
  void setRequestTimeout(int32_t seconds);
  // An explicit CA bundle file; "" picks the first existing candidate, or
  // hands the directory /etc/ssl/certs to the TLS layer when none exists.
  void setCaBundlePath(const std::string& path);
  void setRevokeCheck(CertificateRevokeCheck check);

  // The request sendRequest() performs for `url`, carrying this client's
  // options.
  std::unique_ptr<HttpRequest> makeRequest(const std::string& url,
                                           const std::string& authorization) const;

  // One exchange with the server address + `accessPoint` (plain
  // concatenation): a POST of `payload`, or a GET when it is empty. True
  // when the transfer completed, whatever the HTTP status; on false the
  // transfer's failure is logged and `response` is untouched, and `error`
  // (when given) holds a text for the user when the reply was too large
  // ("The server's reply is larger than 1048576 bytes"), else "".
  bool sendRequest(HttpResponse& response, const std::string& payload,
                   const std::string& accessPoint, const std::string& authorization,
                   std::string* error = nullptr);

 private:
  bool httpsOnly_ = false;
  int32_t requestTimeout_ = -1;
  std::string caBundlePath_;
  CertificateRevokeCheck revokeCheck_ = CertificateRevokeCheck::Strict;
  std::string serverAddress_;
};

}  // namespace KivoLicenseService

#endif  // KIVOLICENSESERVICE_HTTPCLIENT_H_
