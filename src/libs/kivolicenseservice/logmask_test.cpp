#include "kivolicenseservice/logmask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace KivoLicenseService {
namespace {

struct Row {
  const char* input;
  const char* expected;
};

TEST(LogMaskTest, WholeTexts) {
  const std::vector<Row> rows = {
      {R"({"password": "secret"})", R"({"password": "********"})"},
      {R"({"email":"a@b","password":"se\"cr\\et","x":1})",
       R"({"email":"a@b","password":"********","x":1})"},
      {"{\n    \"email\": \"a@b\",\n    \"password\": \"pw\",\n    \"src\": \"x\"\n}",
       "{\n    \"email\": \"a@b\",\n    \"password\": \"********\",\n    \"src\": \"x\"\n}"},
      {R"({"Token":"t0k"})", R"({"Token":"********"})"},
      {R"({"jwt":"eyJ.eyJ.sig"})", R"({"jwt":"********"})"},
      {R"({"jwt": 12345, "message": "m"})", R"({"jwt": ********, "message": "m"})"},
      {R"({"jwt": {"a": "b,}"}, "c": 1})", R"({"jwt": ********, "c": 1})"},
      {R"({"password": null})", R"({"password": ********})"},
      {R"({"Password": "x", "JWT": "y"})", R"({"Password": "********", "JWT": "********"})"},
      {R"({"password": ""})", R"({"password": ""})"},
      {R"({"outer": {"jwt": "t"}})", R"({"outer": {"jwt": "********"}})"},
      // Only the members themselves are secret.
      {R"({"passwords": "x", "my_jwt": "y", "note": "password"})",
       R"({"passwords": "x", "my_jwt": "y", "note": "password"})"},
      {R"({"message": "Invalid email or password"})",
       R"({"message": "Invalid email or password"})"},
      {"POST /api/v2/login HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer abc.def\r\nAccept: */*\r\n",
       "POST /api/v2/login HTTP/1.1\r\nHost: h\r\nAuthorization: ********\r\nAccept: */*\r\n"},
      {"authorization:Basic dXNlcjpwYXNz", "authorization: ********"},
      {"Proxy-Authorization: Basic eA==\n", "Proxy-Authorization: ********\n"},
      {"Content-Type: application/json", "Content-Type: application/json"},
      {"Connected to 127.0.0.1 (127.0.0.1) port 4433",
       "Connected to 127.0.0.1 (127.0.0.1) port 4433"},
      {"<html>Internal Server Error</html>", "<html>Internal Server Error</html>"},
      {"", ""},
  };
  for (const Row& row : rows)
    EXPECT_EQ(row.expected, maskSecrets(row.input)) << row.input;
}

// An earlier string that starts like the end of a value, and names written
// with escapes, must not hide a secret member.
TEST(LogMaskTest, AWholeTextIsReadFromItsStartAndNamesAreUnescaped) {
  const std::vector<Row> rows = {
      {R"({"}":0,"jwt":"SECRET-TOKEN"})", R"({"}":0,"jwt":"********"})"},
      {R"({":x":"a","jwt":"SECRET-TOKEN"})", R"({":x":"a","jwt":"********"})"},
      {R"({"]": 1, "password": "hunter2"})", R"({"]": 1, "password": "********"})"},
      {R"({",": [], "token": "t"})", R"({",": [], "token": "********"})"},
      {R"(  {"}": {"jwt": "x"}})", R"(  {"}": {"jwt": "********"}})"},
      {R"([":", {"jwt": "x"}])", R"([":", {"jwt": "********"}])"},
      {R"({"jw\u0074":"SECRET-TOKEN"})", R"({"jw\u0074":"********"})"},
      {R"({"\u0050assword": "p", "x": 1})", R"({"\u0050assword": "********", "x": 1})"},
      {R"({"pass\u0077ord":"p"})", R"({"pass\u0077ord":"********"})"},
      {R"({"\u006A\u0077\u0074": 5})", R"({"\u006A\u0077\u0074": ********})"},
      {R"({"to\/ken": "t"})", R"({"to\/ken": "t"})"},
      {R"({"\u006a\u0077\u0074x": "t"})", R"({"\u006a\u0077\u0074x": "t"})"},
  };
  for (const Row& row : rows) {
    const std::string masked = maskSecrets(row.input);
    EXPECT_EQ(row.expected, masked) << row.input;
    EXPECT_EQ(std::string::npos, masked.find("SECRET")) << masked;
  }
  // Text before the body, as a trace line may show it: whether that starts
  // inside a value cannot be known, but the secret stays hidden either way.
  for (const char* text :
       {R"(Reply: {"}":0,"jwt":"SECRET-TOKEN"})", R"(x", "a": {"]": 1, "password": "SECRET"}})",
        R"(: {"}": 0, "jw\u0074": "SECRET"})"}) {
    const std::string masked = maskSecrets(text);
    EXPECT_EQ(std::string::npos, masked.find("SECRET")) << masked;
  }
}

// Pieces of a body as a trace may show them, each masked on its own.
TEST(LogMaskTest, PiecesCutAnywhereAroundTheValue) {
  const std::vector<Row> rows = {
      {R"({"password": "sec)", R"({"password": "********)"},
      {R"(cret", "src": "x"})", R"(********", "src": "x"})"},
      {R"("secret", "src": "x"})", R"("********", "src": "x"})"},
      {R"( "secret"})", R"( "********"})"},
      {R"(: "secret"})", R"(: "********"})"},
      {R"(": "secret"})", R"(": "********"})"},
      {R"(word": "secret"})", R"(word": "********"})"},
      {R"(password": "secret"})", R"(password": "********"})"},
      {R"(wt":"tok"})", R"(wt":"********"})"},
      {R"(t": 42})", R"(t": ********})"},
      // The name's cut-off head held an escape.
      {R"(\u0077ord": "hunter2"})", R"(\u0077ord": "********"})"},
      {R"(ss\u0077ord": "hunter2"})", R"(ss\u0077ord": "********"})"},
      {R"(", "src": "x"})", R"(", "src": "x"})"},
      {R"({"password")", R"({"password")"},
      {R"({"password": )", R"({"password": )"},
      // The tail of a member that is not secret keeps its value.
      {R"(mail": "a@b", "src": "x"})", R"(mail": "a@b", "src": "x"})"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(row.expected, maskSecrets(row.input)) << row.input;
}

// The secrets use letters that occur nowhere else in the body, so any of
// them in the output is a leak.
const char kSecretLetters[] = "QZVW";
const std::string kBody =
    "{\n    \"email\": \"user@example.com\",\n    \"host_os\": \"Linux\",\n"
    "    \"password\": \"QZ\\\"QZ\\\\QZQZ\",\n    \"src\": \"Kivo License Service\"\n}";
const std::string kReply = R"({"jwt":"VWVW.VWVWVW.VW","expires":3600})";

bool leaks(const std::string& text) {
  return text.find_first_of(kSecretLetters) != std::string::npos;
}

TEST(LogMaskTest, NoCutIntoTwoPiecesLeaksASecret) {
  for (const std::string& body : {kBody, kReply}) {
    ASSERT_TRUE(leaks(body));
    for (size_t cut = 0; cut <= body.size(); ++cut) {
      const std::string first = maskSecrets(body.substr(0, cut));
      const std::string second = maskSecrets(body.substr(cut));
      EXPECT_FALSE(leaks(first)) << "cut " << cut << ": " << first;
      EXPECT_FALSE(leaks(second)) << "cut " << cut << ": " << second;
    }
  }
}

TEST(LogMaskTest, AStreamMaskerCoversPiecesWhollyInsideAValue) {
  const std::pair<std::string, std::string> rows[] = {{kBody, "\"host_os\": \"Linux\""},
                                                      {kReply, "\"expires\":3600"}};
  for (const auto& row : rows) {
    const std::string& body = row.first;
    for (size_t cut1 = 0; cut1 <= body.size(); ++cut1) {
      for (size_t cut2 = cut1; cut2 <= body.size(); ++cut2) {
        SecretMasker masker;
        const std::string pieces[] = {body.substr(0, cut1), body.substr(cut1, cut2 - cut1),
                                      body.substr(cut2)};
        std::string joined;
        for (const std::string& piece : pieces) {
          const std::string masked = masker.mask(piece);
          ASSERT_FALSE(leaks(masked)) << "cuts " << cut1 << ", " << cut2 << ": " << masked;
          joined += masked;
        }
        // Everything but the secrets is still shown.
        ASSERT_NE(std::string::npos, joined.find(row.second)) << joined;
      }
    }
  }
}

// `body` in chunked transfer coding with chunks of `size` bytes.
std::string chunked(const std::string& body, size_t size) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t at = 0; at < body.size(); at += size) {
    const std::string data = body.substr(at, size);
    std::string length;
    for (size_t n = data.size(); n > 0; n /= 16)
      length.insert(length.begin(), kHex[n % 16]);
    out += length + (size == 3 ? ";ext=1" : "") + "\r\n" + data + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// The chunk framing may cut a member name or stand between a name and its
// value; pieces of the trace are cut anywhere again.
TEST(LogMaskTest, AChunkedStreamIsMaskedWhereverChunksAndPiecesEnd) {
  for (const std::string& body : {kBody, kReply}) {
    for (size_t size = 1; size <= body.size(); ++size) {
      const std::string raw = chunked(body, size);
      for (size_t cut = 0; cut <= raw.size(); cut += 3) {
        SecretMasker masker;
        std::string masked = masker.maskChunked(raw.substr(0, cut));
        masked += masker.maskChunked(raw.substr(cut));
        ASSERT_FALSE(leaks(masked)) << "chunks of " << size << ", cut " << cut << ": " << masked;
        // The framing passes unchanged.
        ASSERT_EQ(masked.compare(masked.size() - 7, 7, "\r\n0\r\n\r\n"), 0) << masked;
      }
    }
  }
  // One chunk: the framing around the masked body.
  SecretMasker whole;
  EXPECT_EQ("16\r\n{\"jwt\":\"********\",\"n\":1}\r\n0\r\n\r\n",
            whole.maskChunked("16\r\n{\"jwt\":\"QZVW.VW\",\"n\":1}\r\n0\r\n\r\n"));
  // A body that is not framed as announced is still masked as a stream.
  SecretMasker unframed;
  EXPECT_EQ("{\"jwt\":\"********\"}", unframed.maskChunked("{\"jwt\":\"QZVW.VW\"}"));
}

// Chunk extensions, quoted or holding any byte value, are framing: the data
// after them is still read as the body.
TEST(LogMaskTest, ChunkExtensionsOfAnyFormAreSkippedAsFraming) {
  const std::string data = "{\"j\r\n11\r\nwt\":\"SECRET-TOK\"}\r\n0\r\n\r\n";
  const std::string masked = "{\"j\r\n11\r\nwt\":\"********\"}\r\n0\r\n\r\n";
  const std::vector<std::string> extensions = {
      ";q=\"x\"",
      std::string(";q\0", 3),
      std::string(";q=\"a\0b\"", 8),
      ";a=\"{\\\"}:,[\";b=1",
      " ; q = \"x\"",
      ";\xff\x80\x01\x7f",
      ";q=\"jwt\":\"",
  };
  for (const std::string& extension : extensions) {
    const std::string raw = "3" + extension + "\r\n" + data;
    SecretMasker whole;
    EXPECT_EQ("3" + extension + "\r\n" + masked, whole.maskChunked(raw)) << extension;
    for (size_t cut = 0; cut <= raw.size(); ++cut) {
      SecretMasker masker;
      std::string out = masker.maskChunked(raw.substr(0, cut));
      out += masker.maskChunked(raw.substr(cut));
      ASSERT_EQ(std::string::npos, out.find("SECRET")) << "cut " << cut << ": " << out;
    }
  }
}

// The header's name may end up in one piece and its value in the next.
TEST(LogMaskTest, AStreamMaskerMasksAnAuthorizationLineCutAnywhere) {
  const std::vector<Row> rows = {
      {"Authorization: Basic QZ==\r\n", "Authorization: ********\r\n"},
      {"Host: h\r\n  proxy-AUTHORIZATION\t:Bearer QZ.VW\nAccept: */*\n",
       "Host: h\r\n  proxy-AUTHORIZATION\t: ********\nAccept: */*\n"},
      {"{\"n\": 1}\nAuthorization:QZ\n{\"n\": 2}",
       "{\"n\": 1}\nAuthorization: ********\n{\"n\": 2}"},
  };
  for (const Row& row : rows) {
    const std::string text = row.input;
    EXPECT_EQ(row.expected, maskSecrets(text)) << text;
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      SecretMasker masker;
      std::string masked = masker.mask(text.substr(0, cut));
      masked += masker.mask(text.substr(cut));
      EXPECT_EQ(row.expected, masked) << "cut " << cut << ": " << text;
    }
  }
}

TEST(LogMaskTest, AStreamMaskerShowsWhatIsNotSecret) {
  SecretMasker masker;
  EXPECT_EQ(R"({"email": "a@b", "password": "********)",
            masker.mask(R"({"email": "a@b", "password": "sec)"));
  EXPECT_EQ("********", masker.mask("re"));
  EXPECT_EQ(R"(********", "src": "x"})", masker.mask(R"(t", "src": "x"})"));
}

}  // namespace
}  // namespace KivoLicenseService
