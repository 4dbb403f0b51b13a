// Where requests for a URL go, and how such names are shown.
#include <gtest/gtest.h>

#include <string>

#include "objectAddress.h"

namespace {

// Checks how a name becomes a request URL, which names count as URLs, and what of a URL is shown.
// The helper folds the outcome of addressObject into one string, the URL or "(refused)", so that
// one table can hold both. The tests share no state.
std::string addressed(const char* name, const char* endpoint, const char* region, AddressStyle style) {
  ObjectAddress address{};
  return addressObject(name, endpoint, region, style, &address) ? address.url : "(refused)";
}

TEST(ObjectAddress, RequestUrls) {
  struct Case {
    const char* name;
    const char* endpoint;
    AddressStyle style;
    const char* url;
  };
  // An s3 key is percent-encoded but keeps its slashes: "day 1/in~1+2.yuv" becomes
  // "day%201/in~1%2B2.yuv". Under styleChosen the bucket goes into the host name, but leads the
  // path if it has a dot or a capital or if an endpoint is given. A name lacking its bucket or key
  // is refused.
  const Case cases[] = {
      {"https://host/a%20b.yuv?x=1", nullptr, styleChosen, "https://host/a%20b.yuv?x=1"},
      {"s3://videos/day 1/in~1+2.yuv", nullptr, styleChosen,
       "https://videos.s3.eu-west-1.amazonaws.com/day%201/in~1%2B2.yuv"},
      // a dot breaks the wildcard certificate: by path
      {"s3://my.videos/a.yuv", nullptr, styleChosen, "https://s3.eu-west-1.amazonaws.com/my.videos/a.yuv"},
      {"s3://Videos/a.yuv", nullptr, styleChosen, "https://s3.eu-west-1.amazonaws.com/Videos/a.yuv"},
      {"s3://videos/a.yuv", "http://127.0.0.1:9000/", styleChosen, "http://127.0.0.1:9000/videos/a.yuv"},
      {"s3://videos/a.yuv", "http://localhost:9000", styleVirtual, "http://videos.localhost:9000/a.yuv"},
      {"s3://videos/a.yuv", nullptr, stylePath, "https://s3.eu-west-1.amazonaws.com/videos/a.yuv"},
      {"s3://videos", nullptr, styleChosen, "(refused)"},
      {"s3://videos/", nullptr, styleChosen, "(refused)"},
      {"s3:///a.yuv", nullptr, styleChosen, "(refused)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(addressed(c.name, c.endpoint, "eu-west-1", c.style), c.url) << c.name;
  }
  // Regions in China have their own domain, ending in .cn.
  EXPECT_EQ(addressed("s3://videos/a", nullptr, "cn-north-1", styleChosen),
            "https://videos.s3.cn-north-1.amazonaws.com.cn/a");
}

TEST(ObjectAddress, NamesThatAreUrls) {
  EXPECT_TRUE(namesObject("http://h/x"));
  EXPECT_TRUE(namesObject("https://h/x"));
  EXPECT_TRUE(namesObject("s3://b/k"));
  // The scheme must open the name, so a leading ./ makes it a file's path.
  EXPECT_FALSE(namesObject("./http://h/x"));
  EXPECT_FALSE(namesObject("HTTP://h/x")); // as curl and ffmpeg: the scheme in lower case only
  EXPECT_FALSE(namesObject("ftp://h/x"));
}

TEST(ObjectAddress, SecretsMasked) {
  struct Case {
    const char* name;
    const char* shown;
  };
  // User info ends at the last @ before the path: a cut at the first would leave "ss@host:8".
  // Masked parameters keep their names and places, and the others keep their values.
  const Case cases[] = {
      {"https://user:pa@ss@host:8/a.yuv", "https://host:8/a.yuv"},
      {"https://host/a.yuv?X-Amz-Credential=AKID%2F1&X-Amz-Signature=abc&part=1#top",
       "https://host/a.yuv?X-Amz-Credential=***&X-Amz-Signature=***&part=1#top"},
      {"https://host/a?x-amz-security-token=T&Signature=S&AWSAccessKeyId=K&sig=Z&X-Goog-Signature=G",
       "https://host/"
       "a?x-amz-security-token=***&Signature=***&AWSAccessKeyId=***&sig=***&X-Goog-Signature=***"},
      {"https://host/a?signature", "https://host/a?signature"},           // no value to mask
      {"/videos/user:pw@x?Signature=1", "/videos/user:pw@x?Signature=1"}, // a file's name as it is
  };
  for (const Case& c : cases) {
    char shown[256];
    maskUrl(c.name, shown, sizeof shown);
    EXPECT_STREQ(shown, c.shown) << c.name;
  }
  char small[12];
  // Eleven characters and the terminator fill the 12 bytes: a longer URL is cut, not refused.
  maskUrl("https://host/a.yuv", small, sizeof small);
  EXPECT_STREQ(small, "https://hos");
}

} // namespace
