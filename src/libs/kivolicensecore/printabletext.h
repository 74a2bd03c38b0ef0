#ifndef KIVOLICENSECORE_PRINTABLETEXT_H_
#define KIVOLICENSECORE_PRINTABLETEXT_H_

#include <string>

namespace KivoLicenseCore {

// Makes text that came from outside (another program, a server) safe to
// print on a terminal or into a log line: every byte that could steer a
// terminal is shown as "\x" and two lower-case hex digits instead.
//
// Escaped, byte by byte:
// - C0 controls (0x00-0x1f) other than line feed and tab, and DEL (0x7f);
// - C1 controls U+0080-U+009F written in UTF-8 (both bytes, "\xc2\x9b"),
//   because terminals in UTF-8 mode may obey them (U+009B opens a control
//   sequence like ESC [);
// - bytes that are not part of valid UTF-8 (stray continuation bytes, cut or
//   overlong sequences, surrogates, values above U+10FFFF), because a
//   terminal in a single-byte encoding reads 0x80-0x9f as C1 controls.
// Everything else, valid UTF-8 included, is unchanged; so is a backslash:
// the result is for reading, not for turning back into the original.
//
// Example: "ok\x1b[2J\n" becomes the text ok\x1b[2J followed by a line feed.
// Pure and thread safe.
std::string escapeControlCharacters(const std::string& text);

// Which bytes holdsControlCharacter() counts as control characters.
enum class ControlCharacters {
  // C0 controls (0x00-0x1f, line feed and tab included) and DEL: the bytes
  // that end or split a line of a request or of a settings file.
  kAscii,
  // kAscii, and the C1 controls a terminal may obey: U+0080-U+009F written
  // in UTF-8, and a byte 0x80-0x9f outside valid UTF-8, which a terminal in
  // a single-byte encoding reads as one. Other bytes outside UTF-8 (letters
  // of a legacy single-byte encoding) are no controls.
  kAsciiAndC1,
};

// True when `text` holds a control character of `which` other than those
// in `allowed`.
// Example: "J\xfcrgen" holds none; "a\x9b2J" and "a\xc2\x9b2J" hold one of
// kAsciiAndC1 and none of kAscii. Pure and thread safe.
bool holdsControlCharacter(const std::string& text, ControlCharacters which,
                           const std::string& allowed = "");

// Text from outside made fit for exactly one log line: cut after 200 bytes
// on a character boundary (then "..." follows), escaped as by
// escapeControlCharacters(), and line feed and tab escaped as well, so the
// text can neither forge a line of its own nor steer a terminal.
// Example: "a\x01\nb" becomes a\x01\x0ab. Pure and thread safe.
std::string printableForLog(const std::string& text);

// escapeControlCharacters() with line feed and tab escaped as well, and
// nothing cut: text from outside that must stay on the line it is shown on.
// Example: "1.0\nNo problems found." becomes 1.0\x0aNo problems found.
// Pure and thread safe.
std::string printableOnOneLine(const std::string& text);

}  // namespace KivoLicenseCore

#endif  // KIVOLICENSECORE_PRINTABLETEXT_H_
