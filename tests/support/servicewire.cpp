/*
 * Builds length-prefixed frames, checks and unpacks them, and exchanges them over a TCP socket. A
 * frame is the 4-byte header, a 4-byte big-endian length and then the payload, and building and
 * unpacking share headerBytes(). A request runs through ask(): send, receiveFrame(), unframe(),
 * statusOf(). Socket and framing errors there become failed expectations rather than early exits,
 * so the test goes on with whatever arrived.
 */
#include "support/servicewire.h"

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kivolicensecore/socketio.h"

namespace KivoTest {

namespace {

// Reads bytes 4 to 7, so `frame` must hold at least 8. Going through unsigned char keeps bytes
// from 0x80 up from turning negative: 00 00 01 02 gives 258.
size_t frameLength(const std::string& frame) {
  const auto* b = reinterpret_cast<const unsigned char*>(frame.data());
  return (size_t{b[4]} << 24) | (size_t{b[5]} << 16) | (size_t{b[6]} << 8) | size_t{b[7]};
}

}  // namespace

// The explicit length keeps the two zero bytes; without it the string would end after 0x80.
std::string headerBytes() {
  return std::string("\x80\x00\x00\x01", 4);
}

std::string bigEndian(uint32_t word) {
  std::string bytes(4, '\0');
  bytes[0] = static_cast<char>(word >> 24);
  bytes[1] = static_cast<char>(word >> 16);
  bytes[2] = static_cast<char>(word >> 8);
  bytes[3] = static_cast<char>(word);
  return bytes;
}

std::string frame(const std::string& payload) {
  return headerBytes() + bigEndian(static_cast<uint32_t>(payload.size())) + payload;
}

// `tail` is appended as it is, so it must bring its own leading blank.
std::string requestLine(const std::string& operation, const std::string& tail,
                        const std::string& user) {
  return " -pv 1.0.0 -o " + operation + " -a kivolicensetool -v 3.4.0 -u " + user + " -c 3.4.0" +
         tail;
}

// `message` and `version` go in unescaped, so they must already be valid inside a JSON string.
std::string statusJson(bool success, int code, const std::string& message,
                       const std::string& version) {
  return R"({"service_response":{"service_version":")" + version + R"(","status":{"success":)" +
         (success ? "true" : "false") + R"(,"code":)" + std::to_string(code) + R"(,"message":")" +
         message + R"("}}})";
}

ReplyStatus statusOf(const std::string& payload) {
  ReplyStatus status;
  // With exceptions off, invalid JSON gives a discarded value, which is no object, so the caller
  // gets the defaults with code -1.
  const nlohmann::json reply = nlohmann::json::parse(payload, nullptr, false);
  EXPECT_TRUE(reply.is_object()) << payload;
  if (!reply.is_object())
    return status;
  // A missing member or a wrong type throws here.
  const nlohmann::json& response = reply.at("service_response");
  status.version = response.at("service_version").get<std::string>();
  status.success = response.at("status").at("success").get<bool>();
  status.code = response.at("status").at("code").get<int>();
  status.message = response.at("status").at("message").get<std::string>();
  return status;
}

std::string unframe(const std::string& bytes) {
  EXPECT_GE(bytes.size(), 8u);
  // EXPECT_GE does not stop the function, and the steps below need 8 bytes.
  if (bytes.size() < 8)
    return std::string();
  EXPECT_EQ(bytes.substr(0, 4), headerBytes());
  EXPECT_EQ(frameLength(bytes), bytes.size() - 8);
  return bytes.substr(8);
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Catches a condition that came true during the last sleep, and checks once even with a zero
  // timeout.
  return condition();
}

using KivoLicenseCore::Deadline;

ServiceConnection::ServiceConnection(uint16_t port) {
  std::string error;
  if (!KivoLicenseCore::initializeSockets(error))
    return;
  fd_ = KivoLicenseCore::openTcpSocket();
  connected_ = fd_.valid() &&
               KivoLicenseCore::connectSocket(fd_.get(), KivoLicenseCore::kLoopbackIpv4, port);
}

bool ServiceConnection::send(const std::string& bytes) {
  return KivoLicenseCore::sendAll(fd_.get(), bytes, Deadline::inSeconds(10));
}

std::string ServiceConnection::receive(int quietMs, int firstMs) {
  std::string bytes;
  char chunk[4096];
  int waitMs = firstMs;
  while (true) {
    const std::ptrdiff_t n = KivoLicenseCore::receiveSome(fd_.get(), chunk, sizeof(chunk),
                                                          Deadline::inMilliseconds(waitMs));
    // A timeout only means the peer is quiet; an end of stream or another error counts as closed.
    if (n < 0 && errno == ETIMEDOUT)
      return bytes;
    if (n <= 0) {
      closedByPeer_ = true;
      return bytes;
    }
    bytes.append(chunk, static_cast<size_t>(n));
    waitMs = quietMs;
  }
}

std::string ServiceConnection::receiveFrame() {
  std::string frame;
  while (frame.size() < 8 || frame.size() < 8 + frameLength(frame)) {
    // Asks first for the 8 leading bytes, then for exactly the rest, so a following frame stays in
    // the socket. With a 5-byte payload `want` goes from 8 to 13.
    const size_t want = frame.size() < 8 ? 8 : 8 + frameLength(frame);
    std::string chunk(want - frame.size(), '\0');
    const std::ptrdiff_t n =
        KivoLicenseCore::receiveSome(fd_.get(), &chunk[0], chunk.size(), Deadline::inSeconds(10));
    // The incomplete frame is returned, and unframe() reports it.
    if (n <= 0)
      break;
    frame.append(chunk, 0, static_cast<size_t>(n));
  }
  return frame;
}

ReplyStatus ServiceConnection::ask(const std::string& bytes) {
  EXPECT_TRUE(send(bytes));
  return statusOf(unframe(receiveFrame()));
}

void ServiceConnection::shutdownSending() {
  KivoLicenseCore::shutdownSending(fd_.get());
}

}  // namespace KivoTest
