// Credentials for signing S3 requests, found as the AWS SDKs find them.
#pragma once

#include <cstddef>
#include <cstdint>

struct Credentials {
  char keyId[128];
  char secret[128];
  char token[4096]; // a session token, empty for long-term keys
  int64_t expires;  // seconds since 1970 when temporary ones end; 0: never
};

// The AWS SDKs' default chain, in its order: the environment, a web
// identity token (as EKS pods have) exchanged with STS, the shared
// credentials and config files (AWS_PROFILE), the container's credentials
// endpoint, and EC2's instance metadata (IMDSv2). False, with the reason in
// `why`, when none has any.
bool findCredentials(Credentials* credentials, const char* region, char* why, size_t whySize);

// Whether temporary credentials end within five minutes of `now`
// (seconds since 1970) and should be found again.
inline bool credentialsDue(const Credentials* credentials, int64_t now) {
  return credentials->expires != 0 && now + 300 >= credentials->expires;
}

// The value of an environment variable, null where it is unset or empty.
const char* setting(const char* name);

// Whether an environment variable says yes (true or 1).
bool settingIsTrue(const char* name);

// The region: AWS_REGION, AWS_DEFAULT_REGION, the config file's for the
// profile, else us-east-1.
void findRegion(char* region, size_t size);
