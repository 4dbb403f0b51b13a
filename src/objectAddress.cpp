// Request URLs of objects, and names shown without their secrets.
#include "objectAddress.h"

#include <cstdio>
#include <cstring>

namespace {

bool startsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool isUnreserved(unsigned char c) {
  // Explicit ASCII ranges, because isalnum would depend on the locale.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Appends `text` to `out` (of `size`, `*used` taken), percent-encoding what
// S3 encodes in a canonical path: all but the unreserved characters and '/'.
bool appendEncoded(char* out, size_t size, size_t* used, const char* text) {
  static const char hex[] = "0123456789ABCDEF";
  for (const char* p = text; *p != '\0'; ++p) {
    // Where char is signed, a byte above 0x7F would be negative and index before the start of
    // `hex`.
    const auto c = static_cast<unsigned char>(*p);
    const bool plain = isUnreserved(c) || c == '/';
    const size_t need = plain ? 1 : 3;
    // Equality fails too, which keeps a byte for the terminator: with 4096 bytes, an encoded
    // character still fits at 4092 but not at 4093.
    if (*used + need >= size) {
      return false;
    }
    if (plain) {
      out[(*used)++] = static_cast<char>(c);
    } else {
      // A space (0x20) becomes %20. A '%' in the key becomes %25, so a key that is already encoded
      // is encoded once more.
      out[(*used)++] = '%';
      out[(*used)++] = hex[c >> 4];
      out[(*used)++] = hex[c & 15];
    }
  }
  out[*used] = '\0';
  return true;
}

// A bucket that can be a host name under a wildcard certificate: lower-case
// letters, digits and hyphens, 3 to 63 of them, no dot.
bool fitsAHostName(const char* bucket, size_t length) {
  // The length is tested first, so bucket[length - 1] is not reached with a length of 0.
  if (length < 3 || length > 63 || bucket[0] == '-' || bucket[length - 1] == '-') {
    return false;
  }
  for (size_t i = 0; i < length; ++i) {
    const char c = bucket[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return false;
    }
  }
  return true;
}

// The base that an s3:// URL's path goes below, with the bucket in the host
// name or not: "scheme://host[:port][/path]" without a final slash.
bool writeBase(char* out, size_t size, const char* endpoint, const char* region, const char* bucket,
               size_t bucketLength, bool virtualHost) {
  int wrote = 0;
  if (endpoint == nullptr || *endpoint == '\0') {
    const char* const domain = startsWith(region, "cn-") ? "amazonaws.com.cn" : "amazonaws.com";
    // The bucket is not terminated where it ends, the key follows it in the same string; the
    // precision in %.*s stops the copy.
    wrote = virtualHost ? std::snprintf(out, size, "https://%.*s.s3.%s.%s", static_cast<int>(bucketLength),
                                        bucket, region, domain)
                        : std::snprintf(out, size, "https://s3.%s.%s", region, domain);
  } else if (virtualHost) {
    const char* const host = std::strstr(endpoint, "://");
    if (host == nullptr) {
      return false;
    }
    wrote = std::snprintf(out, size, "%.*s%.*s.%s", static_cast<int>(host + 3 - endpoint), endpoint,
                          static_cast<int>(bucketLength), bucket, host + 3);
  } else {
    wrote = std::snprintf(out, size, "%s", endpoint);
  }
  if (wrote < 0 || static_cast<size_t>(wrote) >= size) {
    return false;
  }
  size_t length = static_cast<size_t>(wrote);
  // The caller appends a path that brings its own '/', so one left here would be doubled.
  while (length > 0 && out[length - 1] == '/') {
    out[--length] = '\0';
  }
  return true;
}

// Query parameters whose values are secrets: those of S3's, Google's and
// Azure's presigned URLs.
bool isSecretParameter(const char* name, size_t length) {
  // Entries must be lower-case: the comparison below lowers only the name from the URL.
  static const char* const secrets[] = {
      "x-amz-signature", "x-amz-credential", "x-amz-security-token", "signature",
      "awsaccesskeyid",  "x-goog-signature", "x-goog-credential",    "sig"};
  for (const char* secret : secrets) {
    if (std::strlen(secret) != length) {
      continue;
    }
    size_t i = 0;
    // Setting bit 0x20 lowers an ASCII capital and leaves '-' (0x2D) as it is, so
    // "X-Amz-Signature" matches.
    while (i < length && (name[i] | 0x20) == secret[i]) {
      ++i;
    }
    if (i == length) {
      return true;
    }
  }
  return false;
}

// Copies what fits and drops the rest without a report. `size` must be at least 1, since the
// terminator is written even when nothing is copied.
void appendText(char* out, size_t size, size_t* used, const char* text, size_t length) {
  while (length-- > 0 && *used + 1 < size) {
    out[(*used)++] = *text++;
  }
  out[*used] = '\0';
}

} // namespace

bool namesObject(const char* name) {
  return startsWith(name, "http://") || startsWith(name, "https://") || startsWith(name, "s3://");
}

// Builds the URL in steps: the base, the bucket if it is not in the host name, then the encoded
// key. After a false return the address may be partly filled and must not be used.
bool addressObject(const char* name, const char* endpoint, const char* region, AddressStyle style,
                   ObjectAddress* address) {
  *address = ObjectAddress{};
  const int regionLength = std::snprintf(address->region, regionCapacity, "%s", region);
  if (regionLength < 0 || static_cast<size_t>(regionLength) >= regionCapacity) {
    return false;
  }
  if (!startsWith(name, "s3://")) {
    const int wrote = std::snprintf(address->url, urlCapacity, "%s", name);
    return wrote > 0 && static_cast<size_t>(wrote) < urlCapacity;
  }
  address->isS3 = true;
  const char* const bucket = name + 5;
  const char* const slash = std::strchr(bucket, '/');
  if (slash == nullptr || slash == bucket || slash[1] == '\0') {
    return false;
  }
  const auto bucketLength = static_cast<size_t>(slash - bucket);
  const bool named = endpoint != nullptr && *endpoint != '\0';
  // A style that is asked for outright wins; styleVirtual does so even for a bucket that
  // fitsAHostName would refuse.
  const bool virtualHost =
      style == styleVirtual || (style == styleChosen && !named && fitsAHostName(bucket, bucketLength));
  if (!writeBase(address->url, urlCapacity, endpoint, region, bucket, bucketLength, virtualHost)) {
    return false;
  }
  size_t used = std::strlen(address->url);
  if (!virtualHost) {
    // The 1 is for the '/', and the >= leaves room for the terminator.
    if (used + 1 + bucketLength >= urlCapacity) {
      return false;
    }
    address->url[used++] = '/';
    std::memcpy(address->url + used, bucket, bucketLength);
    used += bucketLength;
    address->url[used] = '\0';
  }
  // `slash` still points at the '/' before the key, so it serves as the separator. A '?' in the
  // key becomes %3F and starts no query.
  return appendEncoded(address->url, urlCapacity, &used, slash);
}

void maskUrl(const char* name, char* shown, size_t size) {
  size_t used = 0;
  shown[0] = '\0';
  if (!namesObject(name)) {
    appendText(shown, size, &used, name, std::strlen(name));
    return;
  }
  // strstr finds a match here, as namesObject has just seen one of the prefixes.
  const char* const host = std::strstr(name, "://") + 3;
  appendText(shown, size, &used, name, static_cast<size_t>(host - name));
  // Only an '@' before the first '/', '?' or '#' ends a user name and password; one further on is
  // part of the path or query.
  const size_t authority = std::strcspn(host, "/?#");
  const char* at = nullptr;
  for (const char* p = host; p < host + authority; ++p) {
    // Keeps the last '@', so that a password holding one is dropped whole: "user:a@b@host" is
    // shown as "host".
    at = *p == '@' ? p : at;
  }
  const char* rest = at != nullptr ? at + 1 : host;
  const char* const query = std::strchr(rest, '?');
  if (query == nullptr) {
    appendText(shown, size, &used, rest, std::strlen(rest));
    return;
  }
  appendText(shown, size, &used, rest, static_cast<size_t>(query + 1 - rest));
  const char* p = query + 1;
  while (*p != '\0') {
    const size_t length = std::strcspn(p, "&#");
    const size_t nameLength = std::strcspn(p, "=&#");
    // Without a '=' the two lengths are equal and there is no value to mask. For "sig=abc&x=1"
    // they are 3 and 7: "sig=" is copied, "***" follows, and the loop goes on at the '&'.
    const bool secret = nameLength < length && isSecretParameter(p, nameLength);
    appendText(shown, size, &used, p, secret ? nameLength + 1 : length);
    if (secret) {
      appendText(shown, size, &used, "***", 3);
    }
    // Steps over the whole parameter, including a value that was not copied.
    p += length;
    if (*p == '&') {
      appendText(shown, size, &used, p++, 1);
    } else if (*p == '#') {
      appendText(shown, size, &used, p, std::strlen(p));
      break;
    }
  }
}
