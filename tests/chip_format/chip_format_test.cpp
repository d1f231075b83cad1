// chip::format, the image's printf formatting. Where C defines the result,
// the host's snprintf is the reference; the rest is the behaviour the
// formatter promises in its header.
#include "chip_format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

struct Formatted {
  std::string text;
  int result;
};

// Formats into a string; `room` characters are accepted, the next refused.
Formatted format_into(size_t room, const char *fmt, ...) {
  Formatted out{{}, 0};
  va_list args;
  va_start(args, fmt);
  out.result = chip::format(
      [&out, room](char c) {
        if (out.text.size() >= room) {
          return false;
        }
        out.text.push_back(c);
        return true;
      },
      fmt, args);
  va_end(args);
  return out;
}

// The host's result and ours for the same arguments.
#define EXPECT_LIKE_SNPRINTF(fmt, ...)                                      \
  do {                                                                      \
    char expected[128];                                                     \
    const int expected_length = snprintf(expected, sizeof expected, fmt, __VA_ARGS__); \
    const Formatted ours = format_into(SIZE_MAX, fmt, __VA_ARGS__);         \
    EXPECT_EQ(ours.text, expected) << "format \"" << fmt << "\"";          \
    EXPECT_EQ(ours.result, expected_length) << "format \"" << fmt << "\""; \
  } while (0)

TEST(ChipFormat, FirmwareFormatsMatchTheCLibrary) {
  EXPECT_LIKE_SNPRINTF("0x%x 0x%x 0x%x 0x%x\r\n", 0x04, 0xa3, 0x1b, 0x00);
  EXPECT_LIKE_SNPRINTF("0x%x 0x%x 0x%x 0x%x\r\n", 0x88, 0xff, 0x10, 0x7f);
  for (unsigned byte : {0x00u, 0x05u, 0xabu, 0xffu}) {
    EXPECT_LIKE_SNPRINTF("%02x ", byte);
  }
  EXPECT_LIKE_SNPRINTF("%d", 0);
  EXPECT_LIKE_SNPRINTF("%d", 1);
  EXPECT_LIKE_SNPRINTF("Hello, world!\r%s", "");
}

TEST(ChipFormat, SignedConversionsMatchTheCLibrary) {
  for (int value : {0, 7, -7, 42, -42, INT_MAX, INT_MIN}) {
    for (const char *fmt : {"%d", "%i", "%5d", "%-5d|", "%05d", "%+d", "% d", "%+ d", "%.3d", "%.0d",
                            "%8.3d", "%-8.3d|", "%08.3d", "%+08d", "%- 6d|", "%1d"}) {
      EXPECT_LIKE_SNPRINTF(fmt, value);
    }
  }
}

TEST(ChipFormat, ShortModifierTruncatesThePromotedArgument) {
  // The caller passes an int; 'h' converts it back to a short first.
  EXPECT_EQ(format_into(SIZE_MAX, "%hd %hd %hu %hx", 70000, -70000, 70000u, 0x12345u).text,
            "4464 -4464 4464 2345");
}

TEST(ChipFormat, UnsignedConversionsMatchTheCLibrary) {
  for (unsigned value : {0u, 1u, 8u, 255u, 0xdeadbeefu, UINT_MAX}) {
    for (const char *fmt : {"%u", "%o", "%x", "%X", "%#o", "%#x", "%#X", "%02x", "%#08x", "%-#8x|", "%.0x",
                            "%#.0o", "%#.0x", "%.4o", "%#5o", "%10.6X", "%+u", "% x"}) {
      EXPECT_LIKE_SNPRINTF(fmt, value);
    }
  }
}

TEST(ChipFormat, DigitCountChangesAtPowersOfTheBase) {
  // Digits are taken most significant first from the value: these are the
  // values where one more digit starts, and the largest first digits.
  for (unsigned value : {7u, 8u, 9u, 10u, 15u, 16u, 63u, 64u, 99u, 100u, 0x0fffffffu, 0x10000000u,
                         999999999u, 1000000000u, 0x3fffffffu, 0x40000000u, 0x80000000u}) {
    for (const char *fmt : {"%u", "%o", "%x", "%X", "%#o", "%12.11o|", "%-12u|"}) {
      EXPECT_LIKE_SNPRINTF(fmt, value);
    }
  }
  EXPECT_LIKE_SNPRINTF("%d %d %i", INT_MIN + 1, 1000000000, -999999999);
}

TEST(ChipFormat, EachConversionStartsAfresh) {
  // Padding, prefix, zeros and body of one conversion leave nothing behind
  // for the next, also across conversions that print nothing.
  int count = 0;
  EXPECT_LIKE_SNPRINTF("%-6x|%3c|%.1s|%#o|%+d|%05d", 0xabu, 'q', "xyz", 8u, 5, -42);
  EXPECT_LIKE_SNPRINTF("%#010x%c%s%-4o|", 0x1fu, 'z', "", 0u);
  EXPECT_LIKE_SNPRINTF("%*d%-*d|%.*s", 4, 7, 3, 8, 2, "abc");
  const Formatted out = format_into(SIZE_MAX, "%#6x%n%f%5c", 0x2au, &count, 1.0, 'k');
  EXPECT_EQ(out.text, "  0x2a    k");
  EXPECT_EQ(count, 6);
}

TEST(ChipFormat, CharactersStringsAndStarArgumentsMatchTheCLibrary) {
  EXPECT_LIKE_SNPRINTF("[%c]", 'A');
  EXPECT_LIKE_SNPRINTF("[%5c]", 'A');
  EXPECT_LIKE_SNPRINTF("[%-3c]", 'A');
  EXPECT_LIKE_SNPRINTF("[%s]", "abc");
  EXPECT_LIKE_SNPRINTF("[%5s]", "abc");
  EXPECT_LIKE_SNPRINTF("[%-5s]", "abc");
  EXPECT_LIKE_SNPRINTF("[%.2s]", "abc");
  EXPECT_LIKE_SNPRINTF("[%.0s]", "abc");
  EXPECT_LIKE_SNPRINTF("[%.*s]", 2, "abcdef");
  EXPECT_LIKE_SNPRINTF("[%*d]", 5, 42);
  EXPECT_LIKE_SNPRINTF("[%*d]", -5, 42);
  EXPECT_LIKE_SNPRINTF("[%.*d]", -1, 42);
  EXPECT_LIKE_SNPRINTF("[%*.*x]", 6, 3, 0xa);
  EXPECT_LIKE_SNPRINTF("100%% of %d", 3);
  EXPECT_LIKE_SNPRINTF("%s=%d, %s=%x", "a", -1, "b", 0xbeefu);
}

TEST(ChipFormat, PrecisionBoundsAStringWithoutItsEnd) {
  const char unterminated[3] = {'x', 'y', 'z'};
  EXPECT_EQ(format_into(SIZE_MAX, "[%.3s]", unterminated).text, "[xyz]");
}

TEST(ChipFormat, CountStoresTheCharactersSoFar) {
  int count = -1;
  short short_count = -1;
  const Formatted out = format_into(SIZE_MAX, "abc%n%5d%hn!", &count, 7, &short_count);
  EXPECT_EQ(out.text, "abc    7!");
  EXPECT_EQ(out.result, 9);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(short_count, 8);
}

TEST(ChipFormat, FloatingPointTakesItsArgumentAndPrintsNothing) {
  const Formatted out = format_into(SIZE_MAX, "[%f|%.2e|%g|%Lf|%d]", 1.5, 2.5, 3.5, 4.5L, 7);
  EXPECT_EQ(out.text, "[||||7]");
  EXPECT_EQ(out.result, 7);
}

TEST(ChipFormat, FormatEndingInsideASpecificationStopsThere) {
  for (const char *fmt : {"abc%", "abc%-", "abc%5", "abc%.", "abc%l"}) {
    const Formatted out = format_into(SIZE_MAX, fmt);
    EXPECT_EQ(out.text, "abc") << fmt;
    EXPECT_EQ(out.result, 3) << fmt;
  }
}

TEST(ChipFormat, RefusedCharacterEndsTheOutputWithAnError) {
  // Refusals in the literal text, the padding, the prefix and the digits.
  const std::string whole = "ab  0x1234";
  for (size_t room = 0; room < whole.size(); ++room) {
    const Formatted out = format_into(room, "ab%#8x", 0x1234u);
    EXPECT_EQ(out.result, -1) << room;
    EXPECT_EQ(out.text, whole.substr(0, room)) << room;
  }
  const Formatted out = format_into(whole.size(), "ab%#8x", 0x1234u);
  EXPECT_EQ(out.text, whole);
  EXPECT_EQ(out.result, 10);
}

}  // namespace
