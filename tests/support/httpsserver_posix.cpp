#include "support/httpsserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "kivolicensecore/uniquefd.h"

namespace KivoTest {

namespace {

constexpr size_t kMaxHeadBytes = 64 * 1024;
constexpr size_t kMaxBodyBytes = 1024 * 1024;
constexpr int kSocketTimeoutSeconds = 5;

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct ContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Context = std::unique_ptr<SSL_CTX, ContextFree>;
using Ssl = std::unique_ptr<SSL, SslFree>;

std::string openSslError(const char* what) {
  std::string text = what;
  const unsigned long code = ERR_get_error();
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof(buffer));
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  return text;
}

bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr)
    return false;
  const bool added = X509_add_ext(cert, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// A certificate for `subjectKey`, issued by `issuer` (self-signed when null).
Cert makeCertificate(EVP_PKEY* subjectKey, const char* commonName, X509* issuer,
                     EVP_PKEY* issuerKey, bool isCa, long serial) {
  Cert cert(X509_new());
  if (!cert)
    return nullptr;
  X509* raw = cert.get();
  X509_set_version(raw, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(raw), serial);
  X509_gmtime_adj(X509_getm_notBefore(raw), -3600);
  X509_gmtime_adj(X509_getm_notAfter(raw), 2 * 24 * 3600);
  X509_set_pubkey(raw, subjectKey);
  X509_NAME* name = X509_get_subject_name(raw);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Kivo Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509* issuerCert = issuer != nullptr ? issuer : raw;
  X509_set_issuer_name(raw, X509_get_subject_name(issuerCert));

  bool ok = addExtension(raw, issuerCert, NID_subject_key_identifier, "hash") &&
            addExtension(raw, issuerCert, NID_authority_key_identifier, "keyid:always");
  if (isCa) {
    ok = ok && addExtension(raw, issuerCert, NID_basic_constraints, "critical,CA:TRUE") &&
         addExtension(raw, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && addExtension(raw, issuerCert, NID_basic_constraints, "critical,CA:FALSE") &&
         addExtension(raw, issuerCert, NID_key_usage, "critical,digitalSignature") &&
         addExtension(raw, issuerCert, NID_ext_key_usage, "serverAuth") &&
         addExtension(raw, issuerCert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  if (!ok || X509_sign(raw, issuerKey, EVP_sha256()) == 0)
    return nullptr;
  return cert;
}

bool writePem(const std::string& path, X509* cert) {
  BIO* file = BIO_new_file(path.c_str(), "w");
  if (file == nullptr)
    return false;
  const bool written = PEM_write_bio_X509(file, cert) == 1;
  return BIO_free(file) == 1 && written;
}

std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos)
    return std::string();
  const size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    default:
      return "Internal Server Error";
  }
}

std::string messageBody(const std::string& message) {
  return nlohmann::json{{"message", message}}.dump();
}

bool writeAll(SSL* ssl, const char* data, size_t size) {
  while (size > 0) {
    const int written = SSL_write(ssl, data, static_cast<int>(size));
    if (written <= 0)
      return false;
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

// Serves on a thread of its own from construction to destruction.
class HttpsServer::Impl {
 public:
  Impl(const Options& options, Context context, KivoLicenseCore::UniqueFd listenFd)
      : options_(options), context_(std::move(context)), listenFd_(std::move(listenFd)) {
    thread_ = std::thread(&Impl::serve, this);
  }
  ~Impl() {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
  }
  int failedHandshakes() const { return failedHandshakes_.load(); }

 private:
  void serve();
  void handleConnection(int fd);
  void sendEndlessBody(SSL* ssl);
  bool sleepUnlessStopped(int milliseconds);

  const Options& options_;
  Context context_;
  KivoLicenseCore::UniqueFd listenFd_;
  std::atomic<bool> stop_{false};
  std::atomic<int> failedHandshakes_{0};
  mutable std::mutex lock_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

bool HttpsServer::start() {
  // The CAs sign with RSA: an RSA signature has one length, while Wine's
  // certificate check fails about once in sixty on ECDSA signatures.
  Key caKey(EVP_RSA_gen(2048));
  Key serverKey(EVP_EC_gen("P-256"));
  if (!caKey || !serverKey) {
    error_ = openSslError("Cannot generate keys");
    return false;
  }
  Cert ca = makeCertificate(caKey.get(), "Kivo Test CA", nullptr, caKey.get(), true, 1);
  if (!ca || !writePem(caFile_, ca.get())) {
    error_ = openSslError("Cannot create the test CA");
    return false;
  }
  // The untrusted issuer even has the same name: only the signature differs.
  Key otherKey;
  Cert other;
  if (options_.untrustedCertificate) {
    otherKey.reset(EVP_RSA_gen(2048));
    if (otherKey) {
      other = makeCertificate(otherKey.get(), "Kivo Test CA", nullptr, otherKey.get(), true, 1);
    }
    if (!other) {
      error_ = openSslError("Cannot create the untrusted CA");
      return false;
    }
  }
  X509* issuer = other ? other.get() : ca.get();
  EVP_PKEY* issuerKey = other ? otherKey.get() : caKey.get();
  Cert serverCert = makeCertificate(serverKey.get(), "127.0.0.1", issuer, issuerKey, false, 2);
  if (!serverCert) {
    error_ = openSslError("Cannot create the server certificate");
    return false;
  }

  Context tls(SSL_CTX_new(TLS_server_method()));
  SSL_CTX* context = tls.get();
  if (context == nullptr || SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate(context, serverCert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context, serverKey.get()) != 1) {
    error_ = openSslError("Cannot set up the TLS context");
    return false;
  }

  KivoLicenseCore::UniqueFd listenFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listenFd.valid()) {
    error_ = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  const int one = 1;
  ::setsockopt(listenFd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (::bind(listenFd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listenFd.get(), 16) != 0 ||
      ::getsockname(listenFd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    error_ = std::string("Cannot listen on 127.0.0.1: ") + std::strerror(errno);
    return false;
  }
  port_ = ntohs(address.sin_port);
  impl_.reset(new Impl(options_, std::move(tls), std::move(listenFd)));
  return true;
}

HttpsServer::~HttpsServer() = default;

std::string HttpsServer::url() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

void HttpsServer::ImplDelete::operator()(Impl* impl) const {
  delete impl;
}

std::vector<RecordedRequest> HttpsServer::requests() const {
  return impl_ ? impl_->requests() : std::vector<RecordedRequest>();
}

int HttpsServer::failedHandshakes() const {
  return impl_ ? impl_->failedHandshakes() : 0;
}

bool HttpsServer::Impl::sleepUnlessStopped(int milliseconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (std::chrono::steady_clock::now() < until) {
    if (stop_)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !stop_;
}

void HttpsServer::Impl::serve() {
  // A client that gave up makes writes fail with EPIPE instead of killing
  // the test process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(options_.lifetimeSeconds);
  int connections = 0;
  while (!stop_ && connections < options_.maxConnections &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd waiting{listenFd_.get(), POLLIN, 0};
    if (::poll(&waiting, 1, 50) <= 0 || (waiting.revents & POLLIN) == 0)
      continue;
    const int fd = ::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      continue;
    ++connections;
    handleConnection(fd);
  }
}

void HttpsServer::Impl::handleConnection(int rawFd) {
  const KivoLicenseCore::UniqueFd fd(rawFd);
  timeval timeout{kSocketTimeoutSeconds, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));

  Ssl ssl(SSL_new(context_.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1)
    return;
  if (SSL_accept(ssl.get()) != 1) {
    ERR_clear_error();
    ++failedHandshakes_;
    return;
  }

  // The request head.
  std::string received;
  size_t headEnd = std::string::npos;
  char buffer[4096];
  while ((headEnd = received.find("\r\n\r\n")) == std::string::npos) {
    if (received.size() > kMaxHeadBytes)
      return;
    const int count = SSL_read(ssl.get(), buffer, sizeof(buffer));
    if (count <= 0) {
      // A client that checks the certificate itself after the handshake
      // (libcurl with Schannel and a CA file) refuses it by going away.
      if (received.empty())
        ++failedHandshakes_;
      return;
    }
    received.append(buffer, static_cast<size_t>(count));
  }

  RecordedRequest request;
  const std::string head = received.substr(0, headEnd);
  size_t lineEnd = head.find("\r\n");
  const std::string requestLine = head.substr(0, lineEnd);
  const size_t firstBlank = requestLine.find(' ');
  const size_t secondBlank = requestLine.find(' ', firstBlank + 1);
  if (firstBlank == std::string::npos || secondBlank == std::string::npos)
    return;
  request.method = requestLine.substr(0, firstBlank);
  request.path = requestLine.substr(firstBlank + 1, secondBlank - firstBlank - 1);
  while (lineEnd != std::string::npos) {
    const size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string line =
        head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    const size_t colon = line.find(':');
    if (colon == std::string::npos)
      continue;
    request.headers.emplace_back(line.substr(0, colon), trimmed(line.substr(colon + 1)));
  }

  // The body, as long as Content-Length says.
  const size_t length =
      static_cast<size_t>(std::strtoull(request.header("Content-Length").c_str(), nullptr, 10));
  if (length > kMaxBodyBytes)
    return;
  if (lowerAscii(request.header("Expect")) == "100-continue") {
    const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!writeAll(ssl.get(), kContinue, sizeof(kContinue) - 1))
      return;
  }
  request.body = received.substr(headEnd + 4);
  while (request.body.size() < length) {
    const int count = SSL_read(ssl.get(), buffer, sizeof(buffer));
    if (count <= 0)
      return;
    request.body.append(buffer, static_cast<size_t>(count));
  }
  request.body.resize(length);

  {
    std::lock_guard<std::mutex> guard(lock_);
    requests_.push_back(request);
  }

  int status = 404;
  std::string body = messageBody("Not found");
  std::string contentType = "application/json";
  if (request.method == "POST" && request.path == options_.loginPath) {
    switch (options_.loginMode) {
      case LoginMode::NotJson:
        status = 500;
        body = "<html><body>Internal Server Error</body></html>";
        contentType = "text/html";
        break;
      case LoginMode::TokenNotText:
        status = 200;
        body = R"({"jwt": 12345})";
        break;
      case LoginMode::Scripted:
        status = options_.scriptedStatus;
        body = options_.scriptedBody;
        break;
      case LoginMode::Credentials: {
        const nlohmann::json sent = nlohmann::json::parse(request.body, nullptr, false);
        if (!sent.is_object() || !sent.contains("email") || !sent["email"].is_string() ||
            !sent.contains("password") || !sent["password"].is_string()) {
          status = 400;
          body = messageBody("Malformed login request");
        } else if (sent["email"].get<std::string>() == options_.email &&
                   sent["password"].get<std::string>() == options_.password) {
          status = 200;
          body = nlohmann::json{{"jwt", options_.token}}.dump();
        } else {
          status = 401;
          body = messageBody(options_.refusalMessage);
        }
        break;
      }
    }
  } else if (request.method == "GET" && request.path == options_.versionPath) {
    status = 200;
    body = nlohmann::json{{"version", options_.version}}.dump();
  }

  if (options_.replyDelayMs > 0 && !sleepUnlessStopped(options_.replyDelayMs))
    return;

  const std::string framing = options_.chunked || options_.endlessBody
                                  ? "\r\nTransfer-Encoding: chunked"
                                  : "\r\nContent-Length: " + std::to_string(body.size());
  const std::string replyHead = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
                                "\r\nContent-Type: " + contentType + framing +
                                "\r\nConnection: close\r\n\r\n";
  if (!writeAll(ssl.get(), replyHead.data(), replyHead.size()))
    return;
  if (options_.endlessBody) {
    sendEndlessBody(ssl.get());
    return;
  }
  const size_t piece = options_.bodyPieceSize > 0 ? options_.bodyPieceSize : body.size();
  for (size_t at = 0; at < body.size(); at += piece) {
    if (at > 0 && !sleepUnlessStopped(20))
      return;
    std::string data = body.substr(at, piece);
    if (options_.chunked) {
      char size[32];
      std::snprintf(size, sizeof(size), "%zx\r\n", data.size());
      data = size + data + "\r\n";
    }
    if (!writeAll(ssl.get(), data.data(), data.size()))
      return;
  }
  if (options_.chunked && !writeAll(ssl.get(), "0\r\n\r\n", 5))
    return;
  SSL_shutdown(ssl.get());
}

void HttpsServer::Impl::sendEndlessBody(SSL* ssl) {
  const auto chunk = [](const std::string& data) {
    char size[32];
    std::snprintf(size, sizeof(size), "%zx\r\n", data.size());
    return size + data + "\r\n";
  };
  const std::string start = chunk("{\"jwt\": \"eyJhbGci");
  const std::string letters = chunk(std::string(64 * 1024, 'A'));
  if (!writeAll(ssl, start.data(), start.size()))
    return;
  while (!stop_.load() && writeAll(ssl, letters.data(), letters.size())) {
  }
}

}  // namespace KivoTest
