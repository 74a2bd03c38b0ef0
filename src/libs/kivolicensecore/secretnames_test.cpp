/*
 * Checks which keys count as secret and that wiping zeroes the buffer itself.
 */
#include "kivolicensecore/secretnames.h"

#include <gtest/gtest.h>

namespace {

TEST(SecretNamesTest, KeysHoldingASecretNameInAnyCase) {
  for (const char* key : {"password", "proxy_password", "Api_Token", "JWT", "refresh_token_2"})
    EXPECT_TRUE(KivoLicenseCore::isSecretKey(key)) << key;
  // A mere part of a secret name, such as "tok", does not match.
  for (const char* key : {"server_addr", "pass", "tok", ""})
    EXPECT_FALSE(KivoLicenseCore::isSecretKey(key)) << key;
}

TEST(SecretNamesTest, AWipedSecretLeavesZerosInItsBuffer) {
  std::string secret = "a password longer than any short-string buffer";
  // Size and pointer are taken before the wipe, which sets the size to 0.
  const size_t size = secret.size();
  const char* buffer = secret.data();
  KivoLicenseCore::wipeSecret(secret);
  EXPECT_TRUE(secret.empty());
  ASSERT_EQ(buffer, secret.data());  // emptying keeps the buffer
  EXPECT_EQ(std::string(size, '\0'), std::string(buffer, size));
  std::string empty;
  KivoLicenseCore::wipeSecret(empty);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
