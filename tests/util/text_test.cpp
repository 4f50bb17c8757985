/*
 * Checks three functions that edit a C string in place. Each row is copied into a local buffer
 * first, because its text is a literal that must not be written to.
 */
#include "util/text.h"

#include <gtest/gtest.h>

#include <string>

using namespace torvane;

namespace {

struct TextCase {
  const char* in;
  const char* out;
};

TEST(TidyBlanks, Table) {
  // Three blanks before a lose one at the start, and the two left then shrink to one, so a blank
  // remains.
  const TextCase cases[] = {
      {"", ""},
      {" ", ""},
      {"  ", ""},
      {"abc", "abc"},
      {" abc ", "abc"},
      {"  abc  ", " abc "},    // one blank off each end, then pairs to one
      {"a  b", "a b"},
      {"a     b", "a b"},
      {"   a", " a"},
      {"a b c", "a b c"},
      {" set  speed   2400 ", "set speed 2400"},
  };
  for (const TextCase& c : cases) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s", c.in);
    tidy_blanks(buf);
    EXPECT_STREQ(buf, c.out) << "\"" << c.in << "\"";
  }
}

TEST(RemoveSpaces, Table) {
  const TextCase cases[] = {{"", ""}, {"   ", ""}, {"AT Z", "ATZ"}, {" a b  c ", "abc"}, {"a\tb", "a\tb"}};
  for (const TextCase& c : cases) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s", c.in);
    remove_spaces(buf);
    EXPECT_STREQ(buf, c.out) << "\"" << c.in << "\"";
  }
}

TEST(StripLineEnd, CutsAtTheFirstEnding) {
  // The 0x1a byte has a literal of its own, since the b after it would otherwise be read as part
  // of the hex escape.
  const TextCase cases[] = {{"abc\r\n", "abc"}, {"a\nb", "a"}, {"a\x1a" "b", "a"}, {"abc", "abc"}, {"\r", ""}};
  for (const TextCase& c : cases) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s", c.in);
    strip_line_end(buf);
    EXPECT_STREQ(buf, c.out);
  }
}

}  // namespace
