// The remote input's engine: a window of ranged GETs in flight on one
// libcurl multi handle, rows taken in order, each retried on its own.
#include "remoteInput.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "awsCredentials.h"
#include "remoteRequest.h"

// Requests in flight by default, and at most. At 20 ms a request, 64 keep
// well ahead of a local disk's writes of the rows; S3 serves some 5,500
// GETs a second a prefix, which about 100 at a time already reach.
constexpr int defaultInFlight = 64;
constexpr int mostInFlight = 256;
// A row's retries wait this long at most in all.
constexpr int64_t longestWait = 60000000000;
// Waits for the network end this often to look for a stop.
constexpr long pollMilliseconds = 50;

struct RemoteInput {
  CURLM* multi;
  ObjectAddress address;
  RequestSettings settings;
  char sigv4[128];
  bool signs;
  Credentials credentials;
  char userPassword[sizeof(Credentials::keyId) + sizeof(Credentials::secret) + 2];
  int inFlight;
  int maxAttempts;
  int64_t size; // -1 when the object cannot be read by rows
  char etag[tagCapacity];
  // The window: rows from `base` on, every `stride` bytes, are asked for
  // from `next` on while fewer than inFlight are out and they lie before `end`.
  int64_t origin;
  int64_t base;
  int64_t next;
  int64_t stride;
  int64_t end;
  size_t length;
  bool windowOpen;
  uint64_t randomState;
  char error[512];
  Request requests[mostInFlight];
};

namespace {

RemoteInput theRemote; // one input a run

int64_t wallSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

double nextRandom(RemoteInput* in) {
  in->randomState ^= in->randomState << 13;
  in->randomState ^= in->randomState >> 7;
  in->randomState ^= in->randomState << 17;
  return static_cast<double>(in->randomState >> 11) / 9007199254740992.0;
}

int settingBetween(const char* name, int fallback, int least, int most) {
  const char* const value = setting(name);
  const int chosen = value == nullptr ? fallback : std::atoi(value);
  return chosen < least ? least : chosen > most ? most : chosen;
}

Request* slotOf(RemoteInput* in, int64_t offset) {
  const int64_t index = in->stride == 0 ? 0 : ((offset - in->origin) / in->stride) % in->inFlight;
  return &in->requests[index];
}

// The credentials that requests are signed with from now on.
void useCredentials(RemoteInput* in, const Credentials* credentials) {
  in->credentials = *credentials;
  std::snprintf(in->userPassword, sizeof in->userPassword, "%s:%s", credentials->keyId, credentials->secret);
}

// Temporary credentials are found again before they end; requests already
// signed keep the ones they were signed with.
void refreshCredentials(RemoteInput* in) {
  if (!in->signs || !credentialsDue(&in->credentials, wallSeconds())) {
    return;
  }
  Credentials fresh{};
  char why[256];
  if (findCredentials(&fresh, in->address.region, why, sizeof why)) {
    useCredentials(in, &fresh);
  }
}

void startRequest(RemoteInput* in, Request* request) {
  refreshCredentials(in);
  ++request->attempts;
  if (!prepareRequest(request, &in->settings, in->etag, in->userPassword, in->credentials.token) ||
      curl.multiAddHandle(in->multi, request->easy) != CURLM_OK) {
    request->state = requestFailed;
    std::snprintf(request->error, sizeof request->error, "a request could not be made");
    return;
  }
  request->state = requestRunning;
}

void askFor(RemoteInput* in, Request* request, int64_t offset) {
  request->offset = offset;
  request->length = in->length;
  request->attempts = 0;
  request->waited = 0;
  startRequest(in, request);
}

void stopRequest(RemoteInput* in, Request* request) {
  if (request->state == requestRunning) {
    curl.multiRemoveHandle(in->multi, request->easy);
  }
  request->state = requestIdle;
}

// A request that failed in a way worth another try waits its backoff,
// unless it has had its tries or its waits.
void retryOrFail(RemoteInput* in, Request* request, bool throttled) {
  const int64_t pause = retryBackoff(request->attempts, throttled, nextRandom(in));
  if (request->attempts >= in->maxAttempts || request->waited + pause > longestWait) {
    const size_t used = std::strlen(request->error);
    std::snprintf(request->error + used, sizeof request->error - used, " (%d tries)", request->attempts);
    request->state = requestFailed;
    return;
  }
  request->waited += pause;
  request->notBefore = monotonicNanoseconds() + pause;
  request->state = requestWaiting;
}

void finish(RemoteInput* in, Request* request, CURLcode result) {
  curl.multiRemoveHandle(in->multi, request->easy);
  const Verdict verdict = judgeAnswer(request, result, in->size, in->etag);
  request->verdict = verdict;
  if (verdict == answerGood) {
    request->state = requestReady;
  } else if (verdict == answerRetry || verdict == answerSlowDown) {
    retryOrFail(in, request, verdict == answerSlowDown);
  } else {
    request->state = requestFailed;
  }
}

void takeFinished(RemoteInput* in) {
  int left = 0;
  while (CURLMsg* const message = curl.multiInfoRead(in->multi, &left)) {
    Request* request = nullptr;
    curl.easyGetinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&request));
    if (message->msg == CURLMSG_DONE && request != nullptr && request->state == requestRunning) {
      finish(in, request, message->data.result);
    }
  }
}

// Starts the retries that are due; returns how long until the next one is
// (pollMilliseconds at most).
long startDueRetries(RemoteInput* in) {
  const int64_t now = monotonicNanoseconds();
  int64_t soonest = int64_t{pollMilliseconds} * 1000000;
  for (int i = 0; i < in->inFlight; ++i) {
    Request* const request = &in->requests[i];
    if (request->state == requestWaiting && request->notBefore <= now) {
      startRequest(in, request);
    } else if (request->state == requestWaiting && request->notBefore - now < soonest) {
      soonest = request->notBefore - now;
    }
  }
  return static_cast<long>(soonest / 1000000);
}

// Drives the transfers until `wanted` is ready or has failed for good.
// False at a stop, which ends the wait.
bool await(RemoteInput* in, Request* wanted) {
  for (;;) {
    takeFinished(in);
    if (wanted->state == requestReady || wanted->state == requestFailed) {
      return true;
    }
    if (stopRequested()) {
      return false;
    }
    const long pause = startDueRetries(in);
    int running = 0;
    if (curl.multiPerform(in->multi, &running) != CURLM_OK) {
      std::snprintf(wanted->error, sizeof wanted->error, "the transfers failed");
      wanted->state = requestFailed;
      return true;
    }
    takeFinished(in);
    if (wanted->state == requestRunning || wanted->state == requestWaiting) {
      curl.multiPoll(in->multi, nullptr, 0, static_cast<int>(pause), nullptr);
    }
  }
}

void closeWindow(RemoteInput* in) {
  for (int i = 0; i < in->inFlight; ++i) {
    stopRequest(in, &in->requests[i]);
  }
  in->windowOpen = false;
}

void openWindow(RemoteInput* in, RowPlace place, size_t length) {
  closeWindow(in);
  in->origin = in->base = in->next = place.offset;
  in->stride = place.stride;
  in->length = length;
  in->windowOpen = true;
}

// Keeps inFlight rows asked for ahead of the one the run takes next.
void fill(RemoteInput* in) {
  if (in->stride == 0) {
    if (in->next == in->base) {
      askFor(in, slotOf(in, in->base), in->base);
      in->next = in->base + 1;
    }
    return;
  }
  while ((in->next - in->base) / in->stride < in->inFlight && in->next < in->end) {
    askFor(in, slotOf(in, in->next), in->next);
    in->next += in->stride;
  }
}

// The CA roots to trust: a bundle the environment names, as curl, OpenSSL
// and the AWS tools take it; else, where libcurl knows no place of its own,
// the first of the system's usual places that opens; else null, libcurl's
// own choice.
const char* findCertificates(const char* const* certificateFiles) {
  for (const char* variable : {"CURL_CA_BUNDLE", "SSL_CERT_FILE", "AWS_CA_BUNDLE"}) {
    const char* const named = setting(variable);
    if (named != nullptr) {
      return named;
    }
  }
  const curl_version_info_data* const version = curl.versionInfo(CURLVERSION_NOW);
  if (certificateFiles == nullptr || version->cainfo != nullptr || version->capath != nullptr) {
    return nullptr;
  }
  for (const char* const* file = certificateFiles; *file != nullptr; ++file) {
    std::FILE* const opened = std::fopen(*file, "rb");
    if (opened != nullptr) {
      std::fclose(opened);
      return *file;
    }
  }
  return nullptr;
}

// Where requests go and how they are signed, from the name and the
// environment. False for a name that is no object's.
bool address(RemoteInput* in, const char* name, const char* const* certificateFiles) {
  char region[regionCapacity];
  findRegion(region, sizeof region);
  const char* endpoint = setting("AWS_ENDPOINT_URL_S3");
  endpoint = endpoint != nullptr ? endpoint : setting("AWS_ENDPOINT_URL");
  const char* const chosen = setting("LUMA_S3_ADDRESSING_STYLE");
  const AddressStyle style = chosen == nullptr                     ? styleChosen
                             : std::strcmp(chosen, "path") == 0    ? stylePath
                             : std::strcmp(chosen, "virtual") == 0 ? styleVirtual
                                                                   : styleChosen;
  if (!addressObject(name, endpoint, region, style, &in->address)) {
    return false;
  }
  in->settings.url = in->address.url;
  in->settings.followRedirects = !in->address.isS3;
  in->settings.caFile = findCertificates(certificateFiles);
  in->signs = in->address.isS3 && !settingIsTrue("AWS_NO_SIGN_REQUEST");
  std::snprintf(in->sigv4, sizeof in->sigv4, "aws:amz:%s:s3", in->address.region);
  in->settings.sigv4 = in->signs ? in->sigv4 : nullptr;
  return true;
}

// The first row's request, which tells the size and the version.
OpenResult probe(RemoteInput* in) {
  openWindow(in, RowPlace{0, 0, 0}, static_cast<size_t>(frameWidth));
  Request* const request = slotOf(in, 0);
  request->probing = true;
  fill(in);
  const bool answered = await(in, request);
  request->probing = false;
  if (!answered || request->state != requestReady) {
    const bool ignoresRange = answered && request->verdict == answerIgnoresRange;
    std::snprintf(in->error, sizeof in->error, "%s", request->error);
    closeWindow(in);
    // A server that ignores ranges has the object: the run starts, and
    // ends at once with the reason.
    return ignoresRange ? openDone : openFailed;
  }
  in->size = request->rangeTotal;
  std::snprintf(in->etag, sizeof in->etag, "%s", request->etag);
  closeWindow(in);
  return openDone;
}

} // namespace

OpenResult openRemote(const char* name, const char* const* certificateFiles, RemoteInput** remote) {
  if (!loadCurl()) {
    return openFailed;
  }
  RemoteInput* const in = &theRemote;
  in->size = -1;
  in->randomState = static_cast<uint64_t>(monotonicNanoseconds()) | 1;
  in->inFlight = settingBetween("LUMA_REQUESTS_IN_FLIGHT", defaultInFlight, 1, mostInFlight);
  in->maxAttempts = settingBetween("AWS_MAX_ATTEMPTS", 3, 1, 100);
  if (!address(in, name, certificateFiles)) {
    return openFailed;
  }
  Credentials credentials{};
  if (in->signs && !findCredentials(&credentials, in->address.region, in->error, sizeof in->error)) {
    return openFailed;
  }
  useCredentials(in, &credentials);
  in->multi = curl.multiInit();
  if (in->multi == nullptr) {
    return openFailed;
  }
  // one connection a request in flight where HTTP/1.1 must; HTTP/2 shares one
  curl.multiSetopt(in->multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(in->inFlight));
  curl.multiSetopt(in->multi, CURLMOPT_MAXCONNECTS, static_cast<long>(in->inFlight));
  const OpenResult result = probe(in);
  if (result != openDone) {
    closeRemote(in);
    return result;
  }
  *remote = in;
  return openDone;
}

int64_t remoteSize(const RemoteInput* remote) { return remote->size; }

int64_t readRemoteRow(RemoteInput* in, void* buffer, size_t length, RowPlace place) {
  if (in->size < 0) {
    return -1;
  }
  if (place.offset >= in->size) {
    return 0;
  }
  const int64_t left = in->size - place.offset;
  length = static_cast<int64_t>(length) < left ? length : static_cast<size_t>(left);
  if (!in->windowOpen || place.offset != in->base || place.stride != in->stride || length != in->length) {
    openWindow(in, place, length);
  }
  in->end = place.end < in->size ? place.end : in->size;
  fill(in);
  Request* const request = slotOf(in, place.offset);
  if (!await(in, request)) {
    closeWindow(in);
    return 0; // a stop ends the wait as the end of the object would
  }
  if (request->state == requestFailed) {
    std::snprintf(in->error, sizeof in->error, "%s", request->error);
    closeWindow(in);
    return -1;
  }
  std::memcpy(buffer, request->bytes, length);
  request->state = requestIdle;
  in->base += in->stride;
  if (in->stride == 0) {
    in->windowOpen = false;
  }
  fill(in);
  return static_cast<int64_t>(length);
}

void closeRemote(RemoteInput* remote) {
  closeWindow(remote);
  for (Request& request : remote->requests) {
    endRequest(&request);
  }
  if (remote->multi != nullptr) {
    curl.multiCleanup(remote->multi);
    remote->multi = nullptr;
  }
}

const char* remoteErrorText(const RemoteInput* remote) {
  return remote->error[0] != '\0' ? remote->error : "the request failed";
}
