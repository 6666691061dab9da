/*
 * Checks that parseInt32 matches atoi for in-range input, and that parseNumber32 clamps
 * out-of-range values before keeping their low 32 bits.
 */
#include "commands/number.h"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

TEST(ParseNumber, FollowsAtoiWithinTheInt32Range) {
  EXPECT_EQ(parseInt32("42"), 42);
  EXPECT_EQ(parseInt32("-5"), -5);
  EXPECT_EQ(parseInt32("+7"), 7);
  EXPECT_EQ(parseInt32(" \t\n\v\f\r12"), 12);  // leading white space
  EXPECT_EQ(parseInt32("12abc"), 12);          // stops at the first other character
  // Only decimal digits count: the leading '0' is read, then 'x' ends the number, giving 0.
  EXPECT_EQ(parseInt32("0x10"), 0);            // no hexadecimal
  EXPECT_EQ(parseInt32("abc"), 0);
  EXPECT_EQ(parseInt32(""), 0);
  EXPECT_EQ(parseInt32("-"), 0);
  // A space after the sign ends the digits before any are read, so the result is 0.
  EXPECT_EQ(parseInt32("- 5"), 0);
  EXPECT_EQ(parseInt32("2147483647"), 2147483647);
  EXPECT_EQ(parseInt32("-2147483648"), INT32_MIN);
}

TEST(ParseNumber, PassesTheLow32BitsOfTheClampedValue) {
  EXPECT_EQ(parseNumber32("-1"), 0xFFFFFFFFu);
  // 2147483648 lies inside the clamp range, so its bits pass unchanged as 0x80000000, which is
  // INT32_MIN as an int32.
  EXPECT_EQ(parseNumber32("2147483648"), 0x80000000u);
  EXPECT_EQ(parseNumber32("4294967295"), 0xFFFFFFFFu);
  EXPECT_EQ(parseInt32("4294967295"), -1);
  EXPECT_EQ(parseNumber32("4294967296"), 0xFFFFFFFFu);  // clamped high
  EXPECT_EQ(parseNumber32("99999999999999999999999999999"), 0xFFFFFFFFu);
  EXPECT_EQ(parseInt32("-2147483649"), INT32_MIN);  // clamped low
  EXPECT_EQ(parseInt32("-99999999999999999999999999999"), INT32_MIN);
}

}  // namespace
}  // namespace tarvik
