/*
 * Checks how text from outside is escaped, cut to a log line and tested for control characters.
 * Three of the tests run a table: each row's input goes through the function and the result is
 * compared exactly, with the row's name printed on a mismatch. The escaping and log tables share
 * one row type. The fourth test needs no table, as it sweeps every byte value and checks
 * properties of the output.
 */
#include "kivolicensecore/printabletext.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using KivoLicenseCore::escapeControlCharacters;

struct EscapeCase {
  const char* name;
  // A std::string and not a char pointer, because a row may hold a NUL byte, at which a pointer's
  // text would end.
  std::string in;
  std::string out;
};

TEST(EscapeControlCharactersTest, ShowsTerminalControlsAsEscapesAndKeepsText) {
  // Expected escapes are written with a doubled backslash, so they are four plain characters and
  // not the byte itself. Literals such as "\x9b" "2J" are split because a hex escape takes in
  // every hex digit that follows. The rows with NUL pass a length, without which the string would
  // stop before it.
  const EscapeCase cases[] = {
      {"plain", "Server version 3.4.0", "Server version 3.4.0"},
      {"empty", "", ""},
      {"line feed and tab kept", "a\tb\nc\n", "a\tb\nc\n"},
      {"backslash kept", "C:\\x1b\\path", "C:\\x1b\\path"},
      {"clear screen", "\x1b[2Jhello", "\\x1b[2Jhello"},
      {"window title", "\x1b]0;owned\x07rest", "\\x1b]0;owned\\x07rest"},
      {"carriage return", "fine\rfake line", "fine\\x0dfake line"},
      {"NUL inside", std::string("a\0b", 3), "a\\x00b"},
      {"NUL at the end", std::string("ab\0", 3), "ab\\x00"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"unit separator, space", "\x1f ", "\\x1f "},
      {"e acute", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"emoji", "ok \xf0\x9f\x98\x80!", "ok \xf0\x9f\x98\x80!"},
      {"highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"no-break space U+00A0", "\xc2\xa0", "\xc2\xa0"},
      {"C1 CSI U+009B",
       "\xc2\x9b"
       "31m",
       "\\xc2\\x9b31m"},
      {"C1 U+0080", "\xc2\x80", "\\xc2\\x80"},
      {"raw C1 byte",
       "\x9b"
       "2J",
       "\\x9b2J"},
      {"Latin-1 byte", "caf\xe9!", "caf\\xe9!"},
      {"stray continuation", "\x80x", "\\x80x"},
      {"cut sequence at the end", "ab\xe2\x82", "ab\\xe2\\x82"},
      {"cut sequence before ASCII", "\xe2\x82z", "\\xe2\\x82z"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"overlong three bytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"0xff", "\xff", "\\xff"},
      {"invalid then valid", "\xff\xc3\xa9", "\\xff\xc3\xa9"},
  };
  for (const EscapeCase& c : cases)
    EXPECT_EQ(escapeControlCharacters(c.in), c.out) << c.name;
}

// Whatever the input, the result holds no byte a terminal would obey and is
// valid UTF-8, so escaping twice changes nothing more.
TEST(EscapeControlCharactersTest, EveryByteValueGivesSafeOutput) {
  std::string all;
  for (int byte = 0; byte < 256; ++byte)
    all += static_cast<char>(byte);
  // In ascending order no lead byte is followed by a continuation byte, so no valid multi-byte
  // sequence forms, not even at the seam, where 0xff meets 0x00. Every byte from 0x80 up is
  // therefore escaped, and the loop below may demand plain ASCII.
  const std::string once = escapeControlCharacters(all + all);
  for (unsigned char c : once) {
    EXPECT_TRUE(c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7f)) << static_cast<int>(c);
  }
  // Holds only because a backslash is kept: if it were escaped too, each pass would lengthen the
  // text.
  EXPECT_EQ(escapeControlCharacters(once), once);
}

}  // namespace

namespace {

using KivoLicenseCore::printableForLog;

TEST(PrintableForLogTest, OneLineWhateverTheText) {
  // The input is 190 letters and 20 stray bytes. The cut starts at 200 and backs up three bytes to
  // 197, which leaves 7 stray bytes, each shown as four characters.
  std::string strayCut = std::string(190, 'x');
  for (int i = 0; i < 7; ++i)
    strayCut += "\\x80";
  const EscapeCase cases[] = {
      {"plain", "reservation_query", "reservation_query"},
      {"utf8 kept", "J\xc3\xbcrgen", "J\xc3\xbcrgen"},
      {"forged line", "x\n2026-01-01 00:00:00 [ERROR] y", "x\\x0a2026-01-01 00:00:00 [ERROR] y"},
      {"tab and controls", "a\x01\tb\x1b[2J\r", "a\\x01\\x09b\\x1b[2J\\x0d"},
      {"long", std::string(300, 'x'), std::string(200, 'x') + "..."},
      // The cut at 200 would split the two bytes of u-umlaut: it goes before it.
      {"cut before a character", std::string(199, 'x') + "\xc3\xbc" + "tail",
       std::string(199, 'x') + "..."},
      // A run of stray continuation bytes is backed over by one character at most.
      {"cut in stray bytes", std::string(190, 'x') + std::string(20, '\x80'), strayCut + "..."},
  };
  for (const EscapeCase& c : cases)
    EXPECT_EQ(printableForLog(c.in), c.out) << c.name;
}

}  // namespace

namespace {

using KivoLicenseCore::ControlCharacters;
using KivoLicenseCore::holdsControlCharacter;

// Each row runs under both rules, so a C1 row also proves that kAscii ignores it. In the row of
// UTF-8 letters, 0x94 lies in the C1 range but belongs to a valid three-byte character, so it does
// not count.
TEST(HoldsControlCharacterTest, EachRuleCountsItsOwnBytes) {
  const struct {
    const char* name;
    std::string text;
    const char* allowed;
    bool ascii;
    bool asciiAndC1;
  } cases[] = {
      {"plain", "John Smith", "", false, false},
      {"utf8 letters", "J\xc3\xbcrgen \xe7\x94\xb0\xe4\xb8\xad", "", false, false},
      {"legacy letter", "J\xfcrgen", "", false, false},
      {"line feed", "a\nb", "", true, true},
      {"tab", "a\tb", "", true, true},
      {"tab allowed", "a\tb", "\t", false, false},
      {"line feed not allowed with tab", "a\t\nb", "\t", true, true},
      {"nul", std::string("a\0b", 3), "", true, true},
      {"del", "a\x7f", "", true, true},
      {"c1 in utf8",
       "a\xc2\x9b"
       "2J",
       "", false, true},
      {"stray c1 byte",
       "a\x9b"
       "2J",
       "", false, true},
      {"utf8 just above c1", "\xc2\xa0", "", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(holdsControlCharacter(c.text, ControlCharacters::kAscii, c.allowed), c.ascii)
        << c.name;
    EXPECT_EQ(holdsControlCharacter(c.text, ControlCharacters::kAsciiAndC1, c.allowed),
              c.asciiAndC1)
        << c.name;
  }
}

}  // namespace
