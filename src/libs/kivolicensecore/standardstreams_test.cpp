/*
 * Runs readBoundedLine over a table of inputs, each held in its own temporary file. A case checks
 * the returned line, then reads the same stream to its end, so it also proves how many bytes the
 * call consumed.
 */
#include "kivolicensecore/standardstreams.h"

#include <gtest/gtest.h>

#include <memory>

namespace KivoLicenseCore {
namespace {

struct BoundedLineCase {
  const char* name;
  std::string input;
  size_t limit;
  std::string firstLine;
  std::string rest;  // what a later read still finds
};

TEST(StandardStreamsTest, ReadBoundedLineStopsAtTheLineEndOrOneByteBeyondTheLimit) {
  // With limit 4, "abcde\nx" stops at the fifth byte and leaves "\nx" unread, while "abcd\r\nx"
  // passes: the "\r" makes five bytes but is allowed one extra, and is dropped once "\n" ends the
  // line.
  const BoundedLineCase cases[] = {
      {"line feed", "abc\nnext", 8, "abc", "next"},
      {"CR LF", "abc\r\nnext", 8, "abc", "next"},
      {"lone CR kept inside", "a\rb\n", 8, "a\rb", ""},
      {"end of input ends the line", "abc", 8, "abc", ""},
      {"empty line", "\nx", 8, "", "x"},
      {"exactly at the limit", "abcd\nx", 4, "abcd", "x"},
      {"CR LF at the limit", "abcd\r\nx", 4, "abcd", "x"},
      {"one beyond the limit", "abcde\nx", 4, "abcde", "\nx"},
      {"far beyond the limit", std::string(100, 'z') + "\n", 4, "zzzzz",
       std::string(95, 'z') + "\n"},
      {"NUL bytes are data", std::string("a\0b\n", 4), 8, std::string("a\0b", 3), ""},
  };
  for (const BoundedLineCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(c.input.data(), 1, c.input.size(), file.get()), c.input.size());
    // Switching a stdio stream from writing to reading needs a reposition, which also brings the
    // read back to the first byte.
    std::rewind(file.get());

    EXPECT_EQ(readBoundedLine(file.get(), c.limit), c.firstLine);
    std::string rest;
    for (int ch = std::getc(file.get()); ch != EOF; ch = std::getc(file.get()))
      rest += static_cast<char>(ch);
    EXPECT_EQ(rest, c.rest);
  }
}

}  // namespace
}  // namespace KivoLicenseCore
