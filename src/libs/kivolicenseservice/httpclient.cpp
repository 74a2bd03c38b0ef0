#include "kivolicenseservice/httpclient.h"

#include <curl/curl.h>

#include "kivolicensecore/logger.h"
#include "kivolicensecore/utils.h"
#include "kivolicenseservice/logmask.h"

namespace KivoLicenseService {

namespace {

constexpr char kLogTag[] = "httpclient";
constexpr char kVersion[] = "3.4.0";
constexpr int32_t kDefaultTimeoutSeconds = 60;
constexpr char kFallbackCaDirectory[] = "/etc/ssl/certs";

using KivoLicenseCore::Logger;

// Body and header sink: never refuses data, so the receiving side never
// aborts a transfer.
size_t appendData(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

void logTransferFailure(const std::string& url, CURLcode code) {
  Logger::instance().error(kLogTag, "HTTP transfer failed, URL: %s: %s", url.c_str(),
                           curl_easy_strerror(code));
}

}  // namespace

struct HttpRequest::Handle {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  // One per direction, because a trace may cut a body anywhere.
  SecretMasker received;
  SecretMasker sent;

  ~Handle() {
    if (easy != nullptr)
      curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }

  static int debugCallback(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    Handle* self = static_cast<Handle*>(user);
    const char* label = nullptr;
    SecretMasker* stream = nullptr;
    switch (type) {
      case CURLINFO_TEXT:
        label = "== Info";
        break;
      case CURLINFO_HEADER_IN:
        label = "<= Recv header";
        break;
      case CURLINFO_HEADER_OUT:
        label = "=> Send header";
        break;
      case CURLINFO_DATA_IN:
        label = "<= Recv data";
        stream = &self->received;
        break;
      case CURLINFO_DATA_OUT:
        label = "=> Send data";
        stream = &self->sent;
        break;
      default:
        return 0;
    }
    std::string text(data, size);
    // The stream masker sees the bytes exactly as sent, line end included.
    std::string masked = stream != nullptr ? stream->mask(text) : maskSecrets(text);
    if (!masked.empty() && masked.back() == '\n')
      masked.pop_back();
    KIVO_LOG_SILLY("%s: %s", label, masked.c_str());
    return 0;
  }
};

std::map<std::string, std::string> parseHeaders(const std::string& rawHeaders) {
  std::map<std::string, std::string> headers;
  size_t start = 0;
  while (start < rawHeaders.size()) {
    size_t end = rawHeaders.find('\n', start);
    if (end == std::string::npos)
      end = rawHeaders.size();
    const std::string line = rawHeaders.substr(start, end - start);
    start = end + 1;
    if (line.empty())
      break;
    const size_t colon = line.find(':');
    if (colon == std::string::npos)
      continue;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    KivoLicenseCore::trim(name);
    KivoLicenseCore::trim(value);
    headers[name] = value;
  }
  return headers;
}

HttpRequest::HttpRequest(std::string url, const std::string& authorization)
    : url_(std::move(url)), handle_(new Handle) {
  if (!authorization.empty())
    headerLines_.push_back("Authorization: " + authorization);
  headerLines_.push_back(std::string("User-Agent: License daemon /") + kVersion);
  headerLines_.push_back("Accept: */*");
  headerLines_.push_back("Content-Type: application/json");
  headerLines_.push_back("charset: utf-8");
  for (const std::string& line : headerLines_) {
    // On failure libcurl leaves the list as it was; the transfer then fails
    // for lack of memory anyway.
    curl_slist* extended = curl_slist_append(handle_->headers, line.c_str());
    if (extended != nullptr)
      handle_->headers = extended;
  }
  handle_->easy = curl_easy_init();
}

HttpRequest::~HttpRequest() = default;

std::unique_ptr<HttpRequest::Result> HttpRequest::doRequest(const std::string& payload) {
  std::unique_ptr<Result> result(new Result);
  Logger& logger = Logger::instance();
  CURL* curl = handle_->easy;
  if (curl == nullptr) {
    result->transferCode = CURLE_FAILED_INIT;
    result->status = 0;
    logTransferFailure(url_, CURLE_FAILED_INIT);
    return result;
  }

  if (logger.logLevel() >= KivoLicenseCore::SILLY) {
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, &Handle::debugCallback);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, handle_.get());
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &appendData);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &appendData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result->body);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result->rawHeaders);
  curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, handle_->headers);
  // No signals from name resolution or timeouts in a process that may run
  // other threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (httpsOnly)
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");

  if (!caBundlePath.empty()) {
    // A configured bundle that is missing must not fall back to any other
    // trust: the transfer fails instead.
    if (!KivoLicenseCore::fileExists(caBundlePath)) {
      logger.error(kLogTag, "CA bundle file %s does not exist", caBundlePath.c_str());
      result->transferCode = CURLE_SSL_CACERT_BADFILE;
      result->status = 0;
      logTransferFailure(url_, CURLE_SSL_CACERT_BADFILE);
      return result;
    }
    curl_easy_setopt(curl, CURLOPT_CAINFO, caBundlePath.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  } else {
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, kFallbackCaDirectory);
  }

  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (revokeCheck == CertificateRevokeCheck::Auto) {
    curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  } else if (revokeCheck == CertificateRevokeCheck::Off) {
    curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_REVOKE));
  }

  if (!payload.empty()) {
    KIVO_LOG_DEBUG("POST to URL: %s", url_.c_str());
    if (logger.logLevel() >= KivoLicenseCore::DEBUG) {
      KIVO_LOG_DEBUG("Payload to send:\n%s", maskSecrets(payload).c_str());
    }
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
  } else {
    KIVO_LOG_DEBUG("GET to URL: %s", url_.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }

  if (curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL)) != CURLE_OK) {
    logger.warning(kLogTag, "No SSL support available");
  }
  const long timeout = timeoutSeconds < 0 ? kDefaultTimeoutSeconds : timeoutSeconds;
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout);

  const CURLcode code = curl_easy_perform(curl);
  result->transferCode = static_cast<int32_t>(code);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  result->status = status;

  if (code != CURLE_OK) {
    logTransferFailure(url_, code);
  } else if (logger.logLevel() >= KivoLicenseCore::DEBUG) {
    KIVO_LOG_DEBUG("[%d] %d bytes retrieved from license server:\n%s",
                   static_cast<int>(result->status), static_cast<int>(result->body.size()),
                   maskSecrets(result->body).c_str());
  }
  return result;
}

HttpClient::HttpClient(const HttpSettings& settings) : serverAddress_(settings.serverAddress) {
  curl_global_init(CURL_GLOBAL_ALL);
}

HttpClient::~HttpClient() {
  curl_global_cleanup();
}

void HttpClient::setHttpsOnly(bool httpsOnly) {
  httpsOnly_ = httpsOnly;
}

void HttpClient::setRequestTimeout(int32_t seconds) {
  requestTimeout_ = seconds;
}

void HttpClient::setCaBundlePath(const std::string& path) {
  if (!path.empty()) {
    caBundlePath_ = path;
    return;
  }
  caBundlePath_ = findCaBundle();
  if (caBundlePath_.empty()) {
    KIVO_LOG_DEBUG("No CA bundle found, using the directory %s", kFallbackCaDirectory);
  }
}

void HttpClient::setRevokeCheck(CertificateRevokeCheck check) {
  revokeCheck_ = check;
}

std::unique_ptr<HttpRequest> HttpClient::makeRequest(const std::string& url,
                                                     const std::string& authorization) const {
  std::unique_ptr<HttpRequest> request(new HttpRequest(url, authorization));
  request->httpsOnly = httpsOnly_;
  request->caBundlePath = caBundlePath_;
  request->revokeCheck = revokeCheck_;
  if (requestTimeout_ >= 0)
    request->timeoutSeconds = requestTimeout_;
  return request;
}

bool HttpClient::sendRequest(HttpResponse& response, const std::string& payload,
                             const std::string& accessPoint, const HttpSettings& settings,
                             const std::string& authorization) {
  const std::string& base =
      settings.serverAddress.empty() ? serverAddress_ : settings.serverAddress;
  std::unique_ptr<HttpRequest> request = makeRequest(base + accessPoint, authorization);
  std::unique_ptr<HttpRequest::Result> result = request->doRequest(payload);
  if (result->transferCode != CURLE_OK)
    return false;
  response.body = std::move(result->body);
  response.headers = parseHeaders(result->rawHeaders);
  response.status = static_cast<int32_t>(result->status);
  return true;
}

}  // namespace KivoLicenseService
