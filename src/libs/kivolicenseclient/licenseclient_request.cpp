// The request line that goes to the service, the checks that refuse a
// request before anything is sent, and the reading of the reply.
#include "kivolicenseclient/licenseclient_p.h"

#include <nlohmann/json.hpp>

#include "kivolicensecore/jsonhandler.h"
#include "kivolicensecore/logger.h"
#include "kivolicensecore/printabletext.h"
#include "kivolicensecore/serviceprotocol.h"
#include "kivolicensecore/utils.h"

namespace KivoLicenseClient {

using KivoLicenseCore::ControlCharacters;
using KivoLicenseCore::holdsControlCharacter;
using KivoLicenseCore::Logger;

namespace {

constexpr char kApplicationName[] = "kivolicensetool";
constexpr const char* kApplicationVersion = KivoLicenseCore::kToolVersion;
constexpr char kRequestFormatVersion[] = "1.0.0";

// What the tool prints for a failed request: never an empty line.
std::string failureText(const ServiceResponse& response) {
  if (!response.complete) {
    return "Unexpected reply from the license service";
  }
  if (response.statusMessage.empty()) {
    return "The license service reported a failure (code " + std::to_string(response.statusCode) +
           ") without a message";
  }
  return response.statusMessage;
}

}  // namespace

std::string notAnsweringText(uint16_t port, int seconds) {
  return "The license service on port " + std::to_string(port) + " did not answer within " +
         std::to_string(seconds) + (seconds == 1 ? " second." : " seconds.");
}

std::string buildRequestLine(const std::string& operation, const std::string& user,
                             const std::string& key, const std::string& value,
                             int32_t settingsType) {
  KivoLicenseCore::RequestLine request;
  request.formatVersion = kRequestFormatVersion;
  request.operation = operation;
  request.application = kApplicationName;
  request.applicationVersion = kApplicationVersion;
  request.user = user;
  request.clientVersion = kClientLibraryVersion;
  request.key = key;
  request.value = value;
  if (operation == "set_settings") {
    request.settingsType = settingsType;
  }
  return KivoLicenseCore::encodeRequestLine(request);
}

bool fitsRequestLimit(const std::string& line, std::string& error) {
  // The service counts the header word of the framed form.
  const size_t requestBytes = line.size() + sizeof(KivoLicenseCore::kProtocolHeader);
  if (requestBytes <= KivoLicenseCore::kMaxRequestBytes) {
    return true;
  }
  error = "The request is " + std::to_string(requestBytes) +
          " bytes long; the license service accepts at most " +
          std::to_string(KivoLicenseCore::kMaxRequestBytes) + " bytes";
  return false;
}

std::string unsendableReason(const char* flag, const std::string& text) {
  if (holdsControlCharacter(text, ControlCharacters::kAscii)) {
    return "control characters are not allowed";
  }
  const std::string cutOff = KivoLicenseCore::cutOffText(flag, text);
  if (!cutOff.empty()) {
    return "the text '" + cutOff + "' is not allowed";
  }
  return std::string();
}

bool LicenseClientPrivate::prepareRequestLine(const std::string& operation, const std::string& key,
                                              const std::string& value, int32_t settingsType,
                                              std::string& line, std::string& error) {
  // A text the service would read differently changes what the request
  // asks. Refused before a service is started or a byte is sent.
  std::string reason = unsendableReason(KivoLicenseCore::kFlagKey, key);
  if (!reason.empty()) {
    error = "Invalid settings key: " + reason;
    Logger::instance().error(kClientLogTag, "%s", error.c_str());
    return false;
  }
  reason = unsendableReason(KivoLicenseCore::kFlagValue, value);
  if (!reason.empty()) {
    error = "Invalid value for setting '" + key + "': " + reason;
    Logger::instance().error(kClientLogTag, "%s", error.c_str());
    return false;
  }
  // The user name and the size come first: a request that cannot be sent
  // must not start a service.
  if (!KivoLicenseCore::userName(currentUser) || currentUser.empty()) {
    error = "Not able to determine username";
    Logger::instance().error(kClientLogTag, "%s", error.c_str());
    return false;
  }
  if (holdsControlCharacter(currentUser, ControlCharacters::kAscii)) {
    // The wording scripts have always matched.
    error = "Invalid user name: white space and control characters are not allowed";
    Logger::instance().error(kClientLogTag, "%s", error.c_str());
    return false;
  }
  reason = unsendableReason(KivoLicenseCore::kFlagUser, currentUser);
  if (!reason.empty()) {
    error = "Invalid user name: " + reason;
    Logger::instance().error(kClientLogTag, "%s", error.c_str());
    return false;
  }
  line = buildRequestLine(operation, currentUser, key, value, settingsType);
  // Not logged: the tool shows this refusal on its output alone.
  return fitsRequestLimit(line, error);
}

bool LicenseClientPrivate::sendRequest(const std::string& operation, std::string& output,
                                       const std::string& key, const std::string& value,
                                       int32_t settingsType) {
  std::string line;
  if (!prepareRequestLine(operation, key, value, settingsType, line, output)) {
    return false;
  }
  connectFailed = !tcpClient && !connectToService(output, 0, false);
  if (connectFailed) {
    return false;
  }

  std::string reply;
  std::string error;
  if (!exchange(line, reply, error)) {
    output = "Failed to send data: " + error;
    Logger::instance().error(kClientLogTag, "%s", output.c_str());
    // The transport's text alone does not say that the service is there
    // but stuck.
    if (tcpClient && tcpClient->timedOut()) {
      const std::string cause = notAnsweringText(tcpClient->port(), tcpClient->replyTimeout());
      Logger::instance().error(kClientLogTag, "%s", cause.c_str());
      output += "\n" + cause;
    }
    return false;
  }

  const ServiceResponse response = parseServiceResponse(reply);
  if (applyStatus(response) && response.complete) {
    output = statusRecord->statusMessage;
    return true;
  }
  // An older service rejects the header word; the check switches this
  // connection to the older form, and the features stay on until the next
  // connect, so this repeats at most once.
  if (!compatibility.isCompatibilityEnabled() &&
      compatibility.checkServiceVersion(response.serviceVersion)) {
    return sendRequest(operation, output, key, value, settingsType);
  }
  output = failureText(response);
  Logger::instance().error(kClientLogTag, "%s", KivoLicenseCore::printableForLog(output).c_str());
  return false;
}

bool LicenseClientPrivate::exchange(const std::string& requestText, std::string& reply,
                                    std::string& error) {
  if (!tcpClient) {
    error = "Client socket is disconnected";
    Logger::instance().error(kClientLogTag, "%s", error.c_str());
    return false;
  }
  if (tcpClient->request(requestText, reply)) {
    return true;
  }
  error = reply;
  return false;
}

ServiceResponse LicenseClientPrivate::parseServiceResponse(const std::string& replyText) const {
  namespace Json = KivoLicenseCore::JsonHandler;
  ServiceResponse response;
  const nlohmann::json root = Json::parse(replyText);
  Json::getEntry(root, KivoLicenseCore::kReplyServiceVersionPath, response.serviceVersion);
  // A missing message is empty text.
  Json::getEntry(root, KivoLicenseCore::kReplyMessagePath, response.statusMessage);
  Json::getEntry(root, KivoLicenseCore::kReplyCodePath, response.statusCode);
  response.complete = Json::getEntry(root, KivoLicenseCore::kReplySuccessPath, response.success);
  return response;
}

bool LicenseClientPrivate::applyStatus(const ServiceResponse& response) {
  statusRecord->statusMessage = response.statusMessage;
  int32_t code = response.statusCode;
  if (!isKnownStatusCode(code)) {
    if (static_cast<uint32_t>(code) > 99) {
      Logger::instance().warning(kClientLogTag, "Received unknown error code: %d", code);
      code = -1;
    } else {
      code = 0;
    }
  }
  statusRecord->statusCode = code;
  return response.success && code == 0;
}

bool LicenseClientPrivate::isKnownStatusCode(int32_t code) {
  return code == -1 || code == 0 || (code >= 100 && code <= 108) || (code >= 200 && code <= 212) ||
         (code >= 300 && code <= 303);
}

}  // namespace KivoLicenseClient
