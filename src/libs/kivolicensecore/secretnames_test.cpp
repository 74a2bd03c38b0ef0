#include "kivolicensecore/secretnames.h"

#include <gtest/gtest.h>

namespace {

TEST(SecretNamesTest, KeysHoldingASecretNameInAnyCase) {
  for (const char* key : {"password", "proxy_password", "Api_Token", "JWT", "refresh_token_2"})
    EXPECT_TRUE(KivoLicenseCore::isSecretKey(key)) << key;
  for (const char* key : {"server_addr", "pass", "tok", ""})
    EXPECT_FALSE(KivoLicenseCore::isSecretKey(key)) << key;
}

}  // namespace
