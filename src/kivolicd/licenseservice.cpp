/*
 * Turns the bytes of one request into the bytes of one reply. answer() takes the request off the
 * wire, parses its line, hands it to execute() and encodes the result; a failure on the way
 * becomes a failure reply rather than an early return. execute() picks the operation by its name
 * and leaves the settings operations to settings_. serverVersion() copies the HTTP settings out of
 * settings_ and then asks the license server through fetch(), which holds the mutex for the whole
 * exchange.
 */
#include "licenseservice.h"

#include "kivolicensecore/logger.h"
#include "kivolicensecore/printabletext.h"
#include "kivolicensecore/utils.h"
#include "kivolicenseservice/httpclient.h"
#include "kivolicenseservice/httpsettings.h"
#include "servicerequest.h"

namespace Kivolicd {

using KivoLicenseCore::Logger;
using KivoLicenseCore::printableForLog;
using KivoLicenseCore::RequestLine;
using KivoLicenseCore::ServiceReply;
using KivoLicenseService::HttpClient;
using KivoLicenseService::HttpResponse;
using KivoLicenseService::HttpSettings;

namespace {

constexpr char kLogTag[] = "licenseservice";

}  // namespace

LicenseService::LicenseService(const ServiceOptions& options, const std::string& dataDirectory)
    : version_(options.emulatedVersion.empty() ? serviceVersion() : options.emulatedVersion),
      settings_(dataDirectory + KivoLicenseCore::kSettingsFileName) {}

std::string LicenseService::answer(const std::string& requestBytes) {
  // The reply form is needed for a refused request too, because the refusal is encoded in it
  // below.
  const ReceivedRequest received = receiveRequest(requestBytes, version_);
  ServiceReply reply;
  if (!received.accepted) {
    Logger::instance().warning(kLogTag, "Refused a request: %s", received.refusal.message.c_str());
    reply = received.refusal;
  } else {
    RequestLine request;
    std::string error;
    if (KivoLicenseCore::parseRequestLine(received.text, request, error)) {
      reply = execute(request);
    } else {
      Logger::instance().warning(kLogTag, "%s", error.c_str());
      reply = failureReply(version_, kStatusMalformedRequest, error);
    }
  }
  std::string bytes;
  // Encoding fails when the reply is too long for its form, such as a 5000 byte setting in an
  // unframed reply. A short failure then takes its place, so the caller still gets one whole
  // reply.
  if (!encodeReply(reply, received.replyForm, bytes)) {
    Logger::instance().warning(kLogTag, "Reply of %zu bytes does not fit into one reply",
                               KivoLicenseCore::replyJson(reply).size());
    encodeReply(failureReply(version_, kStatusReplyTooLong, "Reply too long for the connection"),
                received.replyForm, bytes);
  }
  return bytes;
}

ServiceReply LicenseService::execute(const RequestLine& request) {
  // These printable copies are for the log only. The comparisons and the replies below use the
  // request's text as it came.
  const std::string operation = printableForLog(request.operation);
  const std::string user = printableForLog(request.user);
  // The key is logged but the value never is, since a client may send a secret in it.
  if (request.key) {
    Logger::instance().info(kLogTag, "Request '%s' for key '%s' from user '%s'", operation.c_str(),
                            printableForLog(*request.key).c_str(), user.c_str());
  } else {
    Logger::instance().info(kLogTag, "Request '%s' from user '%s'", operation.c_str(),
                            user.c_str());
  }

  if (request.operation == "daemon_version")
    return successReply(version_, version_);
  if (request.operation == "serverversion")
    return serverVersion();
  if (request.operation == "reservation_query")
    return successReply(version_, "No active reservations");
  if (request.operation == "clear_cache")
    return successReply(version_, "Released 0 reservations for user " + request.user);
  if (request.operation == "get_settings")
    return settings_.get(request, version_);
  if (request.operation == "set_settings")
    return settings_.set(request, version_);
  return failureReply(version_, kStatusUnknownOperation,
                      "Unknown operation '" + request.operation + "'");
}

bool LicenseService::fetch(const HttpSettings& http, const std::string& accessPoint,
                           HttpResponse& response) {
  // libcurl's global state and the client are not shared between threads.
  std::lock_guard<std::mutex> lock(httpMutex_);
  HttpClient client(http);
  // Must be set before sending. A plain http address then makes the request fail, and
  // serverVersion() reports the server as unreachable.
  client.setHttpsOnly(true);
  return client.sendRequest(response, "", accessPoint, "");
}

ServiceReply LicenseService::serverVersion() {
  HttpSettings http;
  std::string accessPoint;
  // The settings are copied inside the callback, so the slow exchange below works on its own copy
  // and not on the store.
  const bool loaded =
      settings_.read([&](const KivoLicenseCore::LicdSetup& store) { http = HttpSettings(store); });
  if (!loaded)
    return failureReply(version_, kStatusServerAddressNotSet, "Settings are not loaded");
  settings_.lookup("version_query_access_point", accessPoint);
  // Blanks go first, or a slash followed by a blank would stay. An address of blanks alone ends up
  // empty and counts as not set.
  KivoLicenseCore::trim(http.serverAddress);
  http.serverAddress = KivoLicenseCore::removeTrailingSlash(http.serverAddress);
  if (http.serverAddress.empty())
    return failureReply(version_, kStatusServerAddressNotSet, "License server address is not set");

  HttpResponse response;
  if (!fetch(http, accessPoint, response)) {
    return failureReply(version_, kStatusServerUnreachable,
                        "Could not reach the license server at " + http.serverAddress);
  }
  // The server did answer here, with 404 for example. The code is the same as for no answer, so
  // only the message tells the two apart.
  if (response.status >= 400) {
    return failureReply(version_, kStatusServerUnreachable,
                        "License server at " + http.serverAddress + " answered with HTTP status " +
                            std::to_string(response.status));
  }
  std::string version;
  if (!serverVersionFromReply(response.body, version)) {
    return failureReply(version_, kStatusServerReplyInvalid,
                        "License server reply holds no version");
  }
  return successReply(version_, version);
}

}  // namespace Kivolicd
