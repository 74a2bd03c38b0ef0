/*
 * Sends GET and POST requests to the license server through libcurl, which is loaded at run time.
 * HttpClient holds the settings; sendRequest copies them into a new HttpRequest, whose doRequest
 * sets up the easy handle, runs the transfer and returns a Result that is then unpacked into the
 * caller's HttpResponse. All calls into libcurl go through the one table that curl() fills. If
 * loading fails, the handle stays null and doRequest reports a failed transfer instead of calling
 * into the table. Payloads, replies and traces pass through the secret masking before they are
 * logged.
 */
#include "kivolicenseservice/httpclient.h"

#include <curl/curl.h>

#include "kivolicensecore/logger.h"
#include "kivolicensecore/printabletext.h"
#include "kivolicensecore/sharedlibrary.h"
#include "kivolicensecore/toolversion.h"
#include "kivolicensecore/utils.h"
#include "kivolicenseservice/logmask.h"

namespace KivoLicenseService {

namespace {

constexpr char kLogTag[] = "httpclient";
constexpr int32_t kDefaultTimeoutSeconds = 60;
constexpr char kFallbackCaDirectory[] = "/etc/ssl/certs";
constexpr char kReplyTooLarge[] = "The server's reply is larger than 1048576 bytes";
static_assert(kMaxReplyBytes == 1048576, "kReplyTooLarge names the cap");

using KivoLicenseCore::Logger;

// Body and header sink. A reply beyond the cap ends the transfer from this
// side: a server that sends without end would otherwise fill the memory.
struct ReplySink {
  std::string* target = nullptr;
  // Tells this side's own abort from other write errors, since libcurl reports CURLE_WRITE_ERROR
  // for both.
  bool tooLarge = false;
};

// libcurl calls this many times per transfer with pieces of any size. Body and headers have a sink
// each, so the cap applies to each of them separately.
size_t appendData(char* data, size_t size, size_t count, void* user) {
  ReplySink* sink = static_cast<ReplySink*>(user);
  const size_t bytes = size * count;
  // Comparing with the room left avoids a sum that could overflow. The subtraction cannot wrap,
  // because data is appended only after this test and the target therefore never exceeds the cap.
  // With 1048000 bytes held, 576 more fit and 577 end the transfer.
  if (bytes > kMaxReplyBytes - sink->target->size()) {
    sink->tooLarge = true;
    return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
  }
  sink->target->append(data, bytes);
  return bytes;
}

// libcurl and the TLS stack behind it cost several times the start-up time
// of every action that makes no HTTPS request, so it is loaded on first use.
struct CurlApi {
  // decltype takes the exact types from the curl header without referring to the functions at link
  // time, so calls through the table are still type checked.
  decltype(&curl_global_init) globalInit = nullptr;
  decltype(&curl_global_cleanup) globalCleanup = nullptr;
  decltype(&curl_easy_init) easyInit = nullptr;
  decltype(&curl_easy_cleanup) easyCleanup = nullptr;
  decltype(&curl_easy_setopt) easySetopt = nullptr;
  decltype(&curl_easy_perform) easyPerform = nullptr;
  decltype(&curl_easy_getinfo) easyGetinfo = nullptr;
  decltype(&curl_easy_strerror) easyStrerror = nullptr;
  decltype(&curl_slist_append) slistAppend = nullptr;
  decltype(&curl_slist_free_all) slistFreeAll = nullptr;
  std::string loadError;  // why libcurl is not available

  // After a failed load some pointers are still null, so this has to be asked before calling
  // through the table, unless a non-null handle already proves that loading worked.
  bool available() const { return loadError.empty(); }
};

// Thread safe; the library stays loaded until the process ends.
const CurlApi& curl() {
  static const CurlApi api = [] {
    // Static, because the pointers in the table lead into this library and must stay usable after
    // the lambda returns.
    static KivoLicenseCore::SharedLibrary library(KIVO_LIBCURL_NAME);
    CurlApi loaded;
    // The chain stops at the first symbol that cannot be resolved; the pointers after it stay null
    // and the error is read right after that failure.
    const bool complete = library.resolve("curl_global_init", loaded.globalInit) &&
                          library.resolve("curl_global_cleanup", loaded.globalCleanup) &&
                          library.resolve("curl_easy_init", loaded.easyInit) &&
                          library.resolve("curl_easy_cleanup", loaded.easyCleanup) &&
                          library.resolve("curl_easy_setopt", loaded.easySetopt) &&
                          library.resolve("curl_easy_perform", loaded.easyPerform) &&
                          library.resolve("curl_easy_getinfo", loaded.easyGetinfo) &&
                          library.resolve("curl_easy_strerror", loaded.easyStrerror) &&
                          library.resolve("curl_slist_append", loaded.slistAppend) &&
                          library.resolve("curl_slist_free_all", loaded.slistFreeAll);
    if (!complete)
      loaded.loadError = library.error();
    return loaded;
  }();
  return api;
}

// The error text for a code comes from libcurl itself, so without the library the reason for the
// failed load is logged in its place.
void logTransferFailure(const std::string& url, CURLcode code) {
  const CurlApi& api = curl();
  Logger::instance().error(kLogTag, "HTTP transfer failed, URL: %s: %s", url.c_str(),
                           api.available() ? api.easyStrerror(code) : api.loadError.c_str());
}

// The trust store, TLS version and revocation policy of a transfer. False
// (and the error logged) when the configured CA bundle is missing: that must
// not fall back to any other trust.
bool configureTrust(CURL* easy, const std::string& caBundlePath,
                    CertificateRevokeCheck revokeCheck) {
  const auto setopt = curl().easySetopt;
  if (!caBundlePath.empty()) {
    if (!KivoLicenseCore::fileExists(caBundlePath)) {
      Logger::instance().error(kLogTag, "CA bundle file %s does not exist", caBundlePath.c_str());
      return false;
    }
    setopt(easy, CURLOPT_CAINFO, caBundlePath.c_str());
    // Clears the directory libcurl may have built in as a default; otherwise its certificates
    // would be trusted in addition to the bundle.
    setopt(easy, CURLOPT_CAPATH, nullptr);
  } else {
    setopt(easy, CURLOPT_CAINFO, nullptr);
    setopt(easy, CURLOPT_CAPATH, kFallbackCaDirectory);
  }
  // This sets the lowest version accepted: TLS 1.2 or later.
  setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // Auto still checks revocation but tolerates a list that cannot be reached, while Off skips the
  // check. Any other value sets nothing and leaves libcurl's default in force.
  if (revokeCheck == CertificateRevokeCheck::Auto) {
    setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  } else if (revokeCheck == CertificateRevokeCheck::Off) {
    setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_REVOKE));
  }
  return true;
}

// A POST of `payload`, or a GET when it is empty. `payload` must outlive the
// transfer: libcurl does not copy it.
void configureMethod(CURL* easy, const std::string& url, const std::string& payload) {
  const auto setopt = curl().easySetopt;
  if (!payload.empty()) {
    KIVO_LOG_DEBUG("POST to URL: %s", url.c_str());
    // The level is tested first so that the payload is not masked when the result would not be
    // logged.
    if (Logger::instance().logLevel() >= KivoLicenseCore::DEBUG) {
      KIVO_LOG_DEBUG("Payload to send:\n%s", maskSecrets(payload).c_str());
    }
    // Without an explicit size libcurl would measure the payload with strlen and cut it at a zero
    // byte. Setting CURLOPT_POSTFIELDS is also what turns the request into a POST.
    setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    setopt(easy, CURLOPT_POSTFIELDS, payload.c_str());
  } else {
    KIVO_LOG_DEBUG("GET to URL: %s", url.c_str());
    setopt(easy, CURLOPT_HTTPGET, 1L);
  }
}

}  // namespace

// Owns the libcurl objects of one request and keeps the state of its trace between callbacks. Both
// pointers are set only after libcurl was loaded, so a non-null pointer in the destructor also
// proves that the table can be called.
struct HttpRequest::Handle {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  // One per direction, because a trace may cut a body anywhere.
  SecretMasker received;
  SecretMasker sent;
  // The trace shows a chunked reply body with its chunk framing.
  bool receivedChunked = false;

  ~Handle() {
    // The easy handle goes first, because it still refers to the header list, which libcurl does
    // not copy.
    if (easy != nullptr)
      curl().easyCleanup(easy);
    if (headers != nullptr)
      curl().slistFreeAll(headers);
  }

  // Each status line starts a response; "Transfer-Encoding: chunked" marks
  // its body as chunked.
  void noteReceivedHeader(const std::string& line) {
    // Header names may arrive in any case, hence the lower-casing. 5 and 18 are the lengths of the
    // prefixes compared. The reset at a status line matters because one transfer can bring several
    // responses, such as a 100 Continue before the final one.
    const std::string lowered = KivoLicenseCore::toLower(line);
    if (lowered.compare(0, 5, "http/") == 0) {
      receivedChunked = false;
    } else if (lowered.compare(0, 18, "transfer-encoding:") == 0 &&
               lowered.find("chunked") != std::string::npos) {
      receivedChunked = true;
    }
  }

  // Static, because libcurl takes a plain function pointer; `user` is the Handle that doRequest
  // passes as CURLOPT_DEBUGDATA.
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
        // Headers come before their body, so the chunked flag is settled by the time the first
        // CURLINFO_DATA_IN arrives.
        self->noteReceivedHeader(std::string(data, size));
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
      // The remaining types carry raw TLS data, which is not logged. The callback has to return 0
      // in every case.
      default:
        return 0;
    }
    // `data` has no terminating zero, so the size must be given.
    std::string text(data, size);
    // The stream masker sees the bytes exactly as sent, line end included.
    std::string masked;
    if (stream == &self->received && self->receivedChunked) {
      masked = stream->maskChunked(text);
    } else {
      masked = stream != nullptr ? stream->mask(text) : maskSecrets(text);
    }
    // The test for empty comes first because back() on an empty string is undefined.
    if (!masked.empty() && masked.back() == '\n')
      masked.pop_back();
    KIVO_LOG_SILLY("%s: %s", label, masked.c_str());
    return 0;
  }
};

// Splits at "\n" and leaves the "\r" to trim. Lines without a colon are skipped, which covers the
// status line "HTTP/1.1 200 OK" and a line holding just "\r". Only the first colon separates, so
// "X: 1:2" gives the value "1:2".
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
    // A repeated header replaces the earlier value, and names keep the case in which they were
    // sent.
    headers[name] = value;
  }
  return headers;
}

namespace {

// How a finished transfer ended: a reply over the size limit or a failed
// transfer as an error, else, at DEBUG, the reply with its secrets masked.
void logTransferEnd(const std::string& url, const HttpRequest::Result& result, CURLcode code) {
  // Tested before the code, since such a transfer also ends with an error code, whose general text
  // would hide the real cause.
  if (result.tooLarge) {
    Logger::instance().error(kLogTag, "HTTP transfer failed, URL: %s: %s", url.c_str(),
                             kReplyTooLarge);
  } else if (code != CURLE_OK) {
    logTransferFailure(url, code);
  } else if (Logger::instance().logLevel() >= KivoLicenseCore::DEBUG) {
    // Masking comes before escaping, because escaping would change the text that the masking
    // searches.
    KIVO_LOG_DEBUG("[%d] %d bytes retrieved from license server:\n%s",
                   static_cast<int>(result.status), static_cast<int>(result.body.size()),
                   KivoLicenseCore::escapeControlCharacters(maskSecrets(result.body)).c_str());
  }
}

}  // namespace

// Prepares the headers and the easy handle but sends nothing. Failures are not reported here: they
// leave `easy` null, which doRequest turns into a failed result.
HttpRequest::HttpRequest(std::string url, const std::string& authorization)
    : url_(std::move(url)), handle_(new Handle) {
  if (!authorization.empty())
    headerLines_.push_back("Authorization: " + authorization);
  headerLines_.push_back(std::string("User-Agent: License daemon /") +
                         KivoLicenseCore::kToolVersion);
  headerLines_.push_back("Accept: */*");
  headerLines_.push_back("Content-Type: application/json");
  headerLines_.push_back("charset: utf-8");
  const CurlApi& api = curl();
  if (!api.available())
    return;  // doRequest reports the transfer as failed
  for (const std::string& line : headerLines_) {
    // On failure libcurl leaves the list as it was; the transfer then fails
    // for lack of memory anyway.
    curl_slist* extended = api.slistAppend(handle_->headers, line.c_str());
    if (extended != nullptr)
      handle_->headers = extended;
  }
  // May return null too, which then takes the same path as a library that was not loaded.
  handle_->easy = api.easyInit();
}

// Defined here, where Handle is a complete type, so that its destructor can run.
HttpRequest::~HttpRequest() = default;

// Never returns null: a failure is told by transferCode, with status 0 when nothing was sent. A
// reply such as 404 is a completed transfer and leaves transferCode at CURLE_OK. The call blocks
// until the transfer ends.
std::unique_ptr<HttpRequest::Result> HttpRequest::doRequest(const std::string& payload) {
  std::unique_ptr<Result> result(new Result);
  Logger& logger = Logger::instance();
  const CurlApi& api = curl();
  const auto setopt = api.easySetopt;
  CURL* easy = handle_->easy;
  // Has to come before the first use of `setopt`, which is null itself when libcurl could not be
  // loaded.
  if (easy == nullptr) {
    result->transferCode = CURLE_FAILED_INIT;
    result->status = 0;
    logTransferFailure(url_, CURLE_FAILED_INIT);
    return result;
  }

  if (logger.logLevel() >= KivoLicenseCore::SILLY) {
    // libcurl calls the debug function only while CURLOPT_VERBOSE is on, so all three options
    // belong together.
    setopt(easy, CURLOPT_DEBUGFUNCTION, &Handle::debugCallback);
    setopt(easy, CURLOPT_DEBUGDATA, handle_.get());
    setopt(easy, CURLOPT_VERBOSE, 1L);
  }
  ReplySink body;
  body.target = &result->body;
  ReplySink headers;
  headers.target = &result->rawHeaders;
  setopt(easy, CURLOPT_WRITEFUNCTION, &appendData);
  setopt(easy, CURLOPT_HEADERFUNCTION, &appendData);
  // Both directions use the same callback and differ only in this pointer. The sinks are local,
  // which is enough because easyPerform returns only after the last callback.
  setopt(easy, CURLOPT_WRITEDATA, &body);
  setopt(easy, CURLOPT_HEADERDATA, &headers);
  setopt(easy, CURLOPT_URL, url_.c_str());
  setopt(easy, CURLOPT_HTTPHEADER, handle_->headers);
  // No signals from name resolution or timeouts in a process that may run
  // other threads.
  setopt(easy, CURLOPT_NOSIGNAL, 1L);
  if (httpsOnly)
    setopt(easy, CURLOPT_PROTOCOLS_STR, "https");

  // Returns before anything is sent, so a missing bundle never leads to a connection. The log then
  // holds two errors, one naming the bundle file and one naming the URL.
  if (!configureTrust(easy, caBundlePath, revokeCheck)) {
    result->transferCode = CURLE_SSL_CACERT_BADFILE;
    result->status = 0;
    logTransferFailure(url_, CURLE_SSL_CACERT_BADFILE);
    return result;
  }
  configureMethod(easy, url_, payload);

  if (setopt(easy, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL)) != CURLE_OK) {
    logger.warning(kLogTag, "No SSL support available");
  }
  // A negative value means unset and becomes 60 seconds. 0 is passed on, which libcurl takes as no
  // time limit.
  const long timeout = timeoutSeconds < 0 ? kDefaultTimeoutSeconds : timeoutSeconds;
  setopt(easy, CURLOPT_TIMEOUT, timeout);

  const CURLcode code = api.easyPerform(easy);
  result->transferCode = static_cast<int32_t>(code);
  // Stays 0 when the transfer failed before a response arrived.
  long status = 0;
  api.easyGetinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  result->status = status;

  // Must be set before logTransferEnd, which picks its message by this flag.
  result->tooLarge = body.tooLarge || headers.tooLarge;
  logTransferEnd(url_, *result, code);
  return result;
}

// libcurl counts its global initialisations, so the call here is paired with the cleanup in the
// destructor. A client should therefore outlive the requests it makes.
HttpClient::HttpClient(const HttpSettings& settings)
    : requestTimeout_(settings.requestTimeout),
      revokeCheck_(settings.revokeCheck),
      serverAddress_(settings.serverAddress) {
  if (curl().available())
    curl().globalInit(CURL_GLOBAL_ALL);
  // Goes through the setter so that an empty path in the settings starts the search for a bundle.
  setCaBundlePath(settings.caBundlePath);
}

HttpClient::~HttpClient() {
  if (curl().available())
    curl().globalCleanup();
}

void HttpClient::setHttpsOnly(bool httpsOnly) {
  httpsOnly_ = httpsOnly;
}

void HttpClient::setRequestTimeout(int32_t seconds) {
  requestTimeout_ = seconds;
}

// An empty path asks for a search. If that finds nothing, the member stays empty and
// configureTrust turns to the fallback directory. A given path is stored unchecked; whether the
// file exists is tested at each request.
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

// The settings are copied at this moment, so later calls of the setters do not reach a request
// already made.
std::unique_ptr<HttpRequest> HttpClient::makeRequest(const std::string& url,
                                                     const std::string& authorization) const {
  std::unique_ptr<HttpRequest> request(new HttpRequest(url, authorization));
  request->httpsOnly = httpsOnly_;
  request->caBundlePath = caBundlePath_;
  request->revokeCheck = revokeCheck_;
  // A negative timeout is not copied, which leaves the request's own initial value in place.
  if (requestTimeout_ >= 0)
    request->timeoutSeconds = requestTimeout_;
  return request;
}

// Returns true for any completed transfer, whatever its HTTP status, so callers must look at
// response.status. On false `response` is left untouched.
bool HttpClient::sendRequest(HttpResponse& response, const std::string& payload,
                             const std::string& accessPoint, const std::string& authorization,
                             std::string* error) {
  std::unique_ptr<HttpRequest> request = makeRequest(serverAddress_ + accessPoint, authorization);
  std::unique_ptr<HttpRequest::Result> result = request->doRequest(payload);
  if (result->transferCode != CURLE_OK) {
    // `error` may be null. It gets a text only for an oversized reply and is emptied for other
    // failures, whose details are in the log.
    if (error != nullptr)
      *error = result->tooLarge ? kReplyTooLarge : "";
    return false;
  }
  response.body = std::move(result->body);
  response.headers = parseHeaders(result->rawHeaders);
  response.status = static_cast<int32_t>(result->status);
  return true;
}

}  // namespace KivoLicenseService
