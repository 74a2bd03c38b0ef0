/*
 * Turns a server's options and its recorded requests into single lines of JSON and back, and
 * carries such lines over a socket. JSON escapes a newline inside a string and dump() adds none
 * here, so "\n" can mark the end of a message. The encode and decode functions form pairs that
 * must agree on keys and types. receiveLine() leaves what follows the newline in the caller's
 * buffer, so successive calls on a socket need the same buffer.
 */
#include "support/httpsserver.h"

#include <nlohmann/json.hpp>

#include "support/httpsstandin.h"

namespace KivoTest {

using KivoLicenseCore::Deadline;
using KivoLicenseCore::NativeSocket;

namespace {

// Tested before each read while no newline is buffered, so the buffer can pass it by up to one
// chunk.
constexpr size_t kMaxLineBytes = 64 * 1024 * 1024;

std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Bodies travel in hex, so that bytes that are not UTF-8 arrive unchanged.
std::string toHex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  // Unsigned, since a negative char would index outside the digits; 0xC3 gives 12 and 3, hence
  // "c3".
  for (const unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// Takes only the lower-case digits toHex() writes: "c3" is 12 * 16 + 3 = 195, while "C3" is
// refused. After a bad digit, `bytes` holds the part decoded before it.
bool fromHex(const std::string& hex, std::string& bytes) {
  const auto value = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  if (hex.size() % 2 != 0)
    return false;
  bytes.clear();
  for (size_t at = 0; at < hex.size(); at += 2) {
    const int high = value(hex[at]);
    const int low = value(hex[at + 1]);
    if (high < 0 || low < 0)
      return false;
    bytes += static_cast<char>(high * 16 + low);
  }
  return true;
}

}  // namespace

// The first match wins, ignoring ASCII case. An absent header and an empty one both give an empty
// string; hasHeader() tells them apart.
std::string RecordedRequest::header(const std::string& name) const {
  const std::string wanted = lowerAscii(name);
  for (const auto& entry : headers) {
    if (lowerAscii(entry.first) == wanted)
      return entry.second;
  }
  return std::string();
}

bool RecordedRequest::hasHeader(const std::string& name) const {
  const std::string wanted = lowerAscii(name);
  for (const auto& entry : headers) {
    if (lowerAscii(entry.first) == wanted)
      return true;
  }
  return false;
}

HttpsServer::HttpsServer() : HttpsServer(Options()) {}

// caFile_ is built from dir_, so dir_ must be declared before it in the class.
HttpsServer::HttpsServer(Options options)
    : options_(std::move(options)), caFile_(dir_.file("test-ca.pem")) {
  started_ = start();
}

std::string encodeOptions(const HttpsServer::Options& options) {
  // With its default error handling dump() throws on text that is not UTF-8, so every string here,
  // scriptedBody included, must be UTF-8.
  return nlohmann::json{
      {"email", options.email},
      {"password", options.password},
      {"token", options.token},
      {"refusalMessage", options.refusalMessage},
      {"loginPath", options.loginPath},
      {"versionPath", options.versionPath},
      {"version", options.version},
      {"loginMode", static_cast<int>(options.loginMode)},
      {"scriptedStatus", options.scriptedStatus},
      {"scriptedBody", options.scriptedBody},
      {"replyDelayMs", options.replyDelayMs},
      {"bodyPieceSize", options.bodyPieceSize},
      {"chunked", options.chunked},
      {"endlessBody", options.endlessBody},
      {"untrustedCertificate", options.untrustedCertificate},
      {"lifetimeSeconds", options.lifetimeSeconds},
      {"maxConnections", options.maxConnections},
  }
      .dump();
}

bool decodeOptions(const std::string& line, HttpsServer::Options& options) {
  // With exceptions off, malformed text gives a discarded value, which is not an object.
  const nlohmann::json json = nlohmann::json::parse(line, nullptr, false);
  if (!json.is_object())
    return false;
  // Every key is required: at() throws on a missing one and get() on a wrong type. Fields read
  // before the failure stay overwritten in `options`.
  try {
    options.email = json.at("email").get<std::string>();
    options.password = json.at("password").get<std::string>();
    options.token = json.at("token").get<std::string>();
    options.refusalMessage = json.at("refusalMessage").get<std::string>();
    options.loginPath = json.at("loginPath").get<std::string>();
    options.versionPath = json.at("versionPath").get<std::string>();
    options.version = json.at("version").get<std::string>();
    options.loginMode = static_cast<HttpsServer::LoginMode>(json.at("loginMode").get<int>());
    options.scriptedStatus = json.at("scriptedStatus").get<int>();
    options.scriptedBody = json.at("scriptedBody").get<std::string>();
    options.replyDelayMs = json.at("replyDelayMs").get<int>();
    options.bodyPieceSize = json.at("bodyPieceSize").get<size_t>();
    options.chunked = json.at("chunked").get<bool>();
    options.endlessBody = json.at("endlessBody").get<bool>();
    options.untrustedCertificate = json.at("untrustedCertificate").get<bool>();
    options.lifetimeSeconds = json.at("lifetimeSeconds").get<int>();
    options.maxConnections = json.at("maxConnections").get<int>();
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  return true;
}

std::string encodeRequests(const std::vector<RecordedRequest>& requests) {
  nlohmann::json list = nlohmann::json::array();
  for (const RecordedRequest& request : requests) {
    // The headers become an array of name and value pairs, not an object, which keeps their order
    // and repeated names.
    list.push_back({{"method", request.method},
                    {"path", request.path},
                    {"headers", request.headers},
                    {"body", toHex(request.body)}});
  }
  // Bytes that are not UTF-8 in the method, path or headers become U+FFFD instead of making dump()
  // throw; the hex body is unaffected.
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool decodeRequests(const std::string& line, std::vector<RecordedRequest>& requests) {
  const nlohmann::json list = nlohmann::json::parse(line, nullptr, false);
  if (!list.is_array())
    return false;
  // On a later failure the list holds the requests decoded up to then.
  requests.clear();
  try {
    for (const nlohmann::json& entry : list) {
      RecordedRequest request;
      request.method = entry.at("method").get<std::string>();
      request.path = entry.at("path").get<std::string>();
      request.headers = entry.at("headers").get<std::vector<std::pair<std::string, std::string>>>();
      if (!fromHex(entry.at("body").get<std::string>(), request.body))
        return false;
      requests.push_back(std::move(request));
    }
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  return true;
}

bool receiveLine(NativeSocket socket, std::string& buffer, std::string& line,
                 const Deadline& deadline) {
  size_t end;
  while ((end = buffer.find('\n')) == std::string::npos) {
    if (buffer.size() > kMaxLineBytes)
      return false;
    char chunk[16384];
    const std::ptrdiff_t count =
        KivoLicenseCore::receiveSome(socket, chunk, sizeof chunk, deadline);
    // Whatever ends the reading, the partial line stays in `buffer` and `line` is untouched.
    if (count <= 0)
      return false;
    buffer.append(chunk, static_cast<size_t>(count));
  }
  // From "ab\ncd" the line is "ab" and "cd" stays for the next call, which reads the socket only
  // if no whole line is buffered.
  line = buffer.substr(0, end);
  buffer.erase(0, end + 1);
  return true;
}

// `line` must hold no newline of its own, or receiveLine() would split it in two.
bool sendLine(NativeSocket socket, const std::string& line, const Deadline& deadline) {
  return KivoLicenseCore::sendAll(socket, line + "\n", deadline);
}

}  // namespace KivoTest
