// Windows file names through the routine and back: the UTF-16 the process
// was given reaches the file API unchanged, lone surrogates included.
#include <gtest/gtest.h>

#include <string>

#include "platform.h"
#include "platformWindowsNames.h"

namespace {

// Checks that UTF-16 names survive encodeName and decodeName unchanged, and that malformed or
// oversized input is refused. The helper encodes a name, hands the bytes back for comparison, then
// terminates and decodes them. The length from encodeName leaves out the terminator, which the
// helper sets itself.
std::u16string roundTrip(const std::u16string& wide, std::string* bytes) {
  char encoded[256];
  const size_t length = encodeName(wide.c_str(), encoded, sizeof encoded);
  bytes->assign(encoded, length);
  encoded[length] = 0;
  char16_t decoded[128];
  EXPECT_TRUE(decodeName(encoded, decoded, sizeof decoded / sizeof decoded[0]));
  return decoded;
}

TEST(WindowsNames, RoundTrip) {
  struct Case {
    const char* what;
    std::u16string wide;
    std::string bytes;
    std::string shown;
  };
  // A lone surrogate is encoded as three bytes like any other unit of its size, 0xD83D as ED A0
  // BD, which strict UTF-8 forbids. The shown form therefore has U+FFFD, EF BF BD, in its place.
  const Case cases[] = {
      {"plain", u"in.yuv", "in.yuv", "in.yuv"},
      {"two and three bytes", u"\u00e9t\u00e9 \u4e2d.yuv", "\xc3\xa9t\xc3\xa9 \xe4\xb8\xad.yuv",
       "\xc3\xa9t\xc3\xa9 \xe4\xb8\xad.yuv"},
      {"a surrogate pair", u"\U0001F600", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"a lone high surrogate", std::u16string(u"a") + char16_t(0xD83D) + u"b",
       "a\xed\xa0\xbd"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"a lone low surrogate", std::u16string(u"a") + char16_t(0xDE00), "a\xed\xb8\x80", "a\xef\xbf\xbd"},
      {"low then high", std::u16string() + char16_t(0xDE00) + char16_t(0xD83D), "\xed\xb8\x80\xed\xa0\xbd",
       "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    std::string bytes;
    EXPECT_EQ(roundTrip(c.wide, &bytes), c.wide) << c.what;
    EXPECT_EQ(bytes, c.bytes) << c.what;
    EXPECT_EQ(std::string(shownName(bytes.c_str())), c.shown) << c.what;
  }
}

TEST(WindowsNames, BytesThatAreNoNameGiveNone) {
  // In order: a stray continuation byte, two sequences cut short, a five-byte lead, and U+110000,
  // one past the last code point.
  for (const char* bytes : {"\x80", "a\xc3", "\xe4\xb8", "\xf8\x88\x80\x80\x80", "\xf4\x90\x80\x80"}) {
    // Starts as 'x' so that the zero below proves the name was emptied, even for "a\xc3", whose
    // first byte is valid.
    char16_t wide[16] = {u'x'};
    EXPECT_FALSE(decodeName(bytes, wide, 16)) << bytes;
    EXPECT_EQ(wide[0], 0) << bytes;
  }
}

TEST(WindowsNames, NamesThatDoNotFit) {
  char bytes[4];
  EXPECT_EQ(encodeName(u"abc", bytes, sizeof bytes), 3u);
  EXPECT_EQ(encodeName(u"abcd", bytes, sizeof bytes), 0u) << "no room for the terminator";
  // One byte and three fill all four, leaving none for the terminator.
  EXPECT_EQ(encodeName(u"a\u4e2d", bytes, sizeof bytes), 0u);
  char16_t wide[3];
  EXPECT_TRUE(decodeName("ab", wide, 3));
  EXPECT_FALSE(decodeName("abc", wide, 3));
  EXPECT_FALSE(decodeName("a\xf0\x9f\x98\x80", wide, 3)) << "a pair takes two units";
}

} // namespace
