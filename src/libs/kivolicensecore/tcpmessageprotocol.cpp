#include "kivolicensecore/tcpmessageprotocol.h"

namespace KivoLicenseCore {

namespace {

uint32_t headerFor(int32_t protocolVersion) {
  if (protocolVersion == 0) {
    return 0;
  }
  return static_cast<uint32_t>(protocolVersion) | 0x80000000u;
}

}  // namespace

TcpMessageProtocol::TcpMessageProtocol(int32_t protocolVersion)
    : protocolHeader_(headerFor(protocolVersion)) {}

TcpMessageProtocol::~TcpMessageProtocol() = default;

void TcpMessageProtocol::setProtocolVersion(int32_t protocolVersion) {
  protocolHeader_ = headerFor(protocolVersion);
}

std::string TcpMessageProtocol::encodeMessage(const std::string& text) const {
  if (protocolHeader_ == 0) {
    return text;
  }
  std::string bytes;
  bytes.reserve(4 + text.size());
  bytes.push_back(static_cast<char>((protocolHeader_ >> 24) & 0xff));
  bytes.push_back(static_cast<char>((protocolHeader_ >> 16) & 0xff));
  bytes.push_back(static_cast<char>((protocolHeader_ >> 8) & 0xff));
  bytes.push_back(static_cast<char>(protocolHeader_ & 0xff));
  bytes += text;
  return bytes;
}

}  // namespace KivoLicenseCore
