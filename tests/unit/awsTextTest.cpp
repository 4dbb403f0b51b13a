// Reading the fields of AWS's answers and files.
#include <gtest/gtest.h>

#include "awsText.h"

namespace {

// Checks the readers that pick one value out of a JSON, XML or INI text by name, and the one that
// turns an ISO time into seconds since 1970. The field readers put the value in the caller's
// buffer and return whether they found one that fits. A buffer is reused between calls, so its
// content counts only after a true result.
TEST(AwsText, JsonAndXmlFields) {
  char value[32];
  const char* const json = "{\"Code\" : \"Success\",\n \"AccessKeyId\":\"ASIA1\", \"Token\": \"T\"}";
  EXPECT_TRUE(jsonField(json, "AccessKeyId", value, sizeof value));
  EXPECT_STREQ(value, "ASIA1");
  EXPECT_FALSE(jsonField(json, "Expiration", value, sizeof value));
  // Ten characters and a terminator take 11 bytes, more than the 8 passed: refused, not cut short.
  EXPECT_FALSE(jsonField("{\"a\": \"0123456789\"}", "a", value, 8)); // does not fit
  // a value that happens to be a field's name is not the field
  EXPECT_TRUE(jsonField("{\"x\": \"Token\", \"Token\": \"t2\"}", "Token", value, sizeof value));
  EXPECT_STREQ(value, "t2");
  EXPECT_TRUE(xmlField("<R><Credentials><SessionToken>S/1+</SessionToken></Credentials></R>", "SessionToken",
                       value, sizeof value));
  EXPECT_STREQ(value, "S/1+");
  EXPECT_FALSE(xmlField("<SessionToken>open", "SessionToken", value, sizeof value));
}

TEST(AwsText, IniValues) {
  const char* const text =
      "[default]\naws_access_key_id = D\n\n[profile other] \r\n"
      "  aws_access_key_id=O  \r\naws_access_key_id_extra = X\nregion =\n[other]\nregion = R\n";
  char value[32];
  EXPECT_TRUE(iniValue(text, "default", "aws_access_key_id", value, sizeof value));
  EXPECT_STREQ(value, "D");
  EXPECT_TRUE(iniValue(text, "profile other", "aws_access_key_id", value, sizeof value));
  EXPECT_STREQ(value, "O");
  // A key with nothing after its = is found, with an empty value; the search does not run on to
  // the R under [other].
  EXPECT_TRUE(iniValue(text, "profile other", "region", value, sizeof value));
  EXPECT_STREQ(value, "");
  EXPECT_TRUE(iniValue(text, "other", "region", value, sizeof value));
  EXPECT_STREQ(value, "R");
  EXPECT_FALSE(iniValue(text, "default", "region", value, sizeof value));
  EXPECT_FALSE(iniValue(text, "absent", "aws_access_key_id", value, sizeof value));
}

TEST(AwsText, IsoTimes) {
  EXPECT_EQ(isoSeconds("1970-01-01T00:00:00Z"), 0);
  // The day after a leap day: day 11017 since 1970, times 86400.
  EXPECT_EQ(isoSeconds("2000-03-01T00:00:00Z"), 951868800);
  EXPECT_EQ(isoSeconds("2026-12-19T13:05:09Z"), 1797685509);
  EXPECT_EQ(isoSeconds("2024-02-29T23:59:59Z"), 1709251199);
  EXPECT_EQ(isoSeconds("tomorrow"), -1);
  EXPECT_EQ(isoSeconds("2026-13-01T00:00:00Z"), -1);
}

} // namespace
