// Inputs named by URL: which names they are, where their requests go, and
// how such a name is shown without the secrets it may carry. Plain string
// work over what the caller read from the environment.
#pragma once

#include <cstddef>

// How an s3:// name reaches its bucket: by the bucket's own host name, or
// by a path below the endpoint's.
enum AddressStyle {
  styleChosen, // path-style for an endpoint that is named, else by host where the bucket's name allows
  stylePath,
  styleVirtual,
};

constexpr size_t urlCapacity = 4096;
constexpr size_t regionCapacity = 64;

struct ObjectAddress {
  char url[urlCapacity]; // the http:// or https:// URL that requests go to
  bool isS3;             // named s3://: requests are signed for S3
  char region[regionCapacity];
};

// Whether a name is a URL the tool fetches (http://, https://, s3://) and
// not a file; ./s3://x names a file.
bool namesObject(const char* name);

// Works out where the requests for `name` go. An http:// or https:// name is
// used as it stands; s3://bucket/key goes to `endpoint` (null or empty: AWS
// in `region`) with the key encoded as S3 signs it. False for a name that
// does not fit, or an s3:// name without a bucket or a key.
bool addressObject(const char* name, const char* endpoint, const char* region, AddressStyle style,
                   ObjectAddress* address);

// `name` as messages show it: a URL without its user name and password, and
// with the signature, credential and token of a presigned URL masked. Other
// names are copied. Always terminated; cut to `size`.
void maskUrl(const char* name, char* shown, size_t size);
