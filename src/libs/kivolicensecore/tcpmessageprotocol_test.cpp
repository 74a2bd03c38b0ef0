/*
 * Pins the bytes that encodeMessage produces for fixed versions, and for one object whose version
 * changes between messages.
 */
#include "kivolicensecore/tcpmessageprotocol.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The base class has a pure virtual destructor, so the tests need a derived class to create an
// object.
class Protocol : public KivoLicenseCore::TcpMessageProtocol {
 public:
  explicit Protocol(int32_t version) : TcpMessageProtocol(version) {}
};

TEST(TcpMessageProtocolTest, HeaderWordFollowsTheVersion) {
  struct Case {
    int32_t version;
    uint32_t header;
    std::string prefix;
  };
  // A version other than 0 gets its top bit set: 0x01020304 becomes 0x81020304, and -1 has the bit
  // already.
  const Case cases[] = {
      {1, 0x80000001u, std::string("\x80\x00\x00\x01", 4)},
      {0, 0u, ""},
      {2, 0x80000002u, std::string("\x80\x00\x00\x02", 4)},
      {0x01020304, 0x81020304u, std::string("\x81\x02\x03\x04", 4)},
      {-1, 0xffffffffu, std::string("\xff\xff\xff\xff", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    const Protocol protocol(c.version);
    EXPECT_EQ(protocol.protocolHeader(), c.header);
    EXPECT_EQ(protocol.encodeMessage("abc"), c.prefix + "abc");
    EXPECT_EQ(protocol.encodeMessage(""), c.prefix);
  }
}

TEST(TcpMessageProtocolTest, SwitchingVersionChangesTheNextMessage) {
  Protocol protocol(1);
  // The length 7 keeps the NUL bytes of the header in the string. The literal is split because
  // "\x01abc" would be read as one long hex escape.
  EXPECT_EQ(protocol.encodeMessage("abc"), std::string("\x80\x00\x00\x01"
                                                       "abc",
                                                       7));
  protocol.setProtocolVersion(0);
  EXPECT_EQ(protocol.protocolHeader(), 0u);
  EXPECT_EQ(protocol.encodeMessage("abc"), "abc");
  // Bytes of any value pass through unchanged, NUL included.
  EXPECT_EQ(protocol.encodeMessage(std::string("a\0\xff", 3)), std::string("a\0\xff", 3));
  protocol.setProtocolVersion(1);
  EXPECT_EQ(protocol.encodeMessage("x"), std::string("\x80\x00\x00\x01x", 5));
}

}  // namespace
