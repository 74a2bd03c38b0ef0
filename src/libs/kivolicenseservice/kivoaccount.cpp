#include "kivolicenseservice/kivoaccount.h"

#include <nlohmann/json.hpp>

#include "kivolicensecore/jsonhandler.h"
#include "kivolicensecore/kivoaccountsetup.h"
#include "kivolicensecore/licdsetup.h"
#include "kivolicensecore/logger.h"
#include "kivolicensecore/secretnames.h"
#include "kivolicensecore/toolversion.h"
#include "kivolicensecore/utils.h"
#include "kivolicenseservice/httpclient.h"
#include "kivolicenseservice/httpsettings.h"

namespace KivoLicenseService {

namespace {

constexpr char kSource[] = "Kivo License Service";

namespace Json = KivoLicenseCore::JsonHandler;

// The login request: the host's description, then the credentials.
nlohmann::json loginBody(const KivoLicenseCore::LicdSetup& setup, const std::string& email,
                         const std::string& password) {
  nlohmann::json body;
  Json::setEntry(body, "service_version", KivoLicenseCore::kToolVersion);
  // The platform family in lower case: "linux", "windows".
  Json::setEntry(body, "host_type", KivoLicenseCore::toLower(KivoLicenseCore::osName()));
  Json::setEntry(body, "host_word_size", std::to_string(KivoLicenseCore::hostWordSize()));
  Json::setEntry(body, "host_os", KivoLicenseCore::osName());
  Json::setEntry(body, "hw_id", setup.getValue("hw_id"));
  Json::setEntry(body, "hw_name", KivoLicenseCore::hostName());
  Json::setEntry(body, "src", kSource);
  Json::setEntry(body, "src_version", KivoLicenseCore::kToolVersion);
  Json::setEntry(body, "email", email);
  Json::setEntry(body, "password", password);
  return body;
}

// The token of a login reply, whatever the HTTP status. False with `error`:
// the server's message or a text of our own. An empty token would replace a
// working one; one with a line feed would add lines and sections to the
// account file that the service reads.
bool readToken(const nlohmann::json& reply, std::string& token, std::string& error) {
  std::string message;
  if (!Json::getEntry(reply, "jwt", token)) {
    error = Json::getEntry(reply, "message", message) ? message : "Unexpected reply";
    return false;
  }
  if (token.empty()) {
    const bool hasMessage = Json::getEntry(reply, "message", message) && !message.empty();
    error = hasMessage ? message : "The server returned an empty token";
    return false;
  }
  if (!KivoLicenseCore::KivoAccountSetup::isStorableValue(token)) {
    error = "The server returned a token with control characters";
    return false;
  }
  return true;
}

}  // namespace

KivoAccount::~KivoAccount() = default;

bool KivoAccount::login(const std::string& email, const std::string& password) {
  if (email.empty() || password.empty()) {
    lastError = "Cannot login with empty email or password";
    return false;
  }
  // JSON carries only UTF-8; checked before anything is read or sent, and
  // without the dump's error line, which would quote a byte of the input.
  if (!KivoLicenseCore::isValidUtf8(email) || !KivoLicenseCore::isValidUtf8(password)) {
    lastError = "Cannot login: the email and the password must be valid UTF-8";
    return false;
  }
  // The email fills one line of the account file.
  if (!KivoLicenseCore::KivoAccountSetup::isStorableValue(email)) {
    lastError = "Cannot login: the email must not hold control characters";
    return false;
  }

  KivoLicenseCore::LicdSetup setup(KivoLicenseCore::defaultSettingsFilePath());
  if (!setup.init()) {
    lastError = "Not able to read settings file required for login";
    return false;
  }
  const HttpSettings httpSettings(setup);
  const std::string accessPoint = setup.getValue("login_access_point");
  nlohmann::json body = loginBody(setup, email, password);

  HttpClient client(httpSettings);
  client.setHttpsOnly(true);

  std::string payload = Json::dump(body, 4);
  KivoLicenseCore::wipeSecret(body["password"].get_ref<std::string&>());
  // An empty payload would turn the login into a GET without credentials.
  if (payload.empty()) {
    lastError = "Cannot login: the login request could not be encoded";
    return false;
  }

  HttpResponse response;
  std::string failure;
  const bool sent = client.sendRequest(response, payload, accessPoint, std::string(), &failure);
  KivoLicenseCore::wipeSecret(payload);
  if (!sent) {
    lastError = failure.empty() ? "Error while performing request" : failure;
    return false;
  }

  std::string token;
  if (!readToken(Json::parse(response.body), token, lastError)) {
    return false;
  }
  jwt = token;
  this->email = email;
  loggedIn = true;
  return true;
}

bool KivoAccount::writeToDisk() {
  const std::string path =
      KivoLicenseCore::userDataDirectory() + KivoLicenseCore::KivoAccountSetup::kFileName;
  KIVO_LOG_DEBUG("Writing Kivo Account settings to disk: %s", path.c_str());
  if (!KivoLicenseCore::KivoAccountSetup::write(path, email, jwt)) {
    lastError = "Could not write Kivo Account settings file";
    return false;
  }
  return true;
}

}  // namespace KivoLicenseService
