/*
 * Keeps one header word, derived from the protocol version, and puts it before each encoded text
 * until the version is changed.
 */
#include "kivolicensecore/tcpmessageprotocol.h"

#include "kivolicensecore/serviceprotocol.h"

namespace KivoLicenseCore {

TcpMessageProtocol::TcpMessageProtocol(int32_t protocolVersion)
    : protocolHeader_(protocolHeaderFor(protocolVersion)) {}

TcpMessageProtocol::~TcpMessageProtocol() = default;

void TcpMessageProtocol::setProtocolVersion(int32_t protocolVersion) {
  protocolHeader_ = protocolHeaderFor(protocolVersion);
}

std::string TcpMessageProtocol::encodeMessage(const std::string& text) const {
  // Zero marks the format without a header, so no four zero bytes are sent.
  if (protocolHeader_ == 0)
    return text;
  std::string bytes;
  bytes.reserve(4 + text.size());
  appendBigEndian(bytes, protocolHeader_);
  bytes += text;
  return bytes;
}

}  // namespace KivoLicenseCore
