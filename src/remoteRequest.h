// One ranged GET of the remote input: its easy handle, the answer as it
// comes, and the judgement of that answer. Shared by the engine's sources.
#pragma once

#include "curlCalls.h"

#include <cstddef>
#include <cstdint>

#include "frameGeometry.h"

// What an answer means for the run.
enum Verdict {
  answerGood,
  answerRetry,        // 500, 502, 504, a timeout or a reset: try again
  answerSlowDown,     // 429 or 503: the server asks for fewer requests; try again, later
  answerFailed,       // an HTTP error or a transfer error not worth repeating
  answerIgnoresRange, // 200 with the whole object
  answerChanged,      // the object is no longer the one opened
};

enum RequestState {
  requestIdle,
  requestRunning, // in the multi handle
  requestWaiting, // failed in a way worth another try, which starts at notBefore
  requestReady,   // the bytes are in
  requestFailed,  // for good: `error` says why
};

constexpr size_t tagCapacity = 160;

struct Request {
  CURL* easy;
  curl_slist* headers;
  char errorBuffer[CURL_ERROR_SIZE];
  RequestState state;
  int64_t offset;
  size_t length;
  bool probing; // the opening request: it learns the size and the version
  // the answer
  unsigned char bytes[frameWidth];
  size_t got;
  int64_t rangeFirst; // of Content-Range; -1 where there was none
  int64_t rangeLast;
  int64_t rangeTotal;
  char etag[tagCapacity];
  char requestId[tagCapacity];
  char body[768]; // the start of an error answer, which names S3's code
  size_t bodyLength;
  bool refused; // the body was not what was asked: the transfer was ended
  // retries
  int attempts;
  int64_t waited;    // backoff so far, nanoseconds
  int64_t notBefore; // monotonic nanoseconds
  Verdict verdict;   // of the last answer
  char error[512];
};

// The fixed settings of every request of one input.
struct RequestSettings {
  const char* url;
  const char* sigv4;    // "aws:amz:REGION:s3", or null: unsigned
  const char* caFile;   // a CA bundle the environment names, or null
  bool followRedirects; // plain URLs may be redirected; S3's signed ones are not
};

// Makes the handle on first use and sets what changes from try to try: the
// range, the version asked for and the signing. `userPassword` is
// "keyId:secret" and `token` a session token or empty.
bool prepareRequest(Request* request, const RequestSettings* settings, const char* etag,
                    const char* userPassword, const char* token);

// Judges a finished transfer: the status, and for 206 that the range, the
// length, the size and the version are those asked. Sets `error` unless good.
Verdict judgeAnswer(Request* request, CURLcode result, int64_t size, const char* etag);

void endRequest(Request* request);

// "bytes FIRST-LAST/TOTAL" or "bytes */TOTAL" (TOTAL may be "*"). False for
// anything else.
bool parseContentRange(const char* text, int64_t* first, int64_t* last, int64_t* total);

// The AWS SDKs' standard retry pause before try `attempt` + 1: full jitter
// (`random` in [0, 1)) over a doubling from 100 ms, or from 500 ms when the
// server asked to slow down, at most 20 s.
inline int64_t retryBackoff(int attempt, bool throttled, double random) {
  const double base = throttled ? 500e6 : 100e6;
  const int doublings = attempt - 1 < 0 ? 0 : attempt - 1 > 16 ? 16 : attempt - 1;
  const double pause = random * base * static_cast<double>(1 << doublings);
  return static_cast<int64_t>(pause < 20e9 ? pause : 20e9);
}
