// A ranged GET and the checks on its answer. A transfer whose body is not
// the range asked for is ended at its first bytes: a server that ignores
// ranges would otherwise stream the whole video.
#include "remoteRequest.h"

#include "awsText.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// The payload hash of a GET, which S3 wants sent as well as signed.
constexpr const char* emptyPayloadHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The field must be given in lower case. Setting bit 0x20 lowers the line's letters and leaves
// '-', ':', '/' and digits as they are, so "ETag:" matches "etag:". The line needs no ending null,
// as its length is checked first.
bool startsWithField(const char* line, size_t length, const char* field) {
  const size_t fieldLength = std::strlen(field);
  if (length <= fieldLength) {
    return false;
  }
  for (size_t i = 0; i < fieldLength; ++i) {
    if ((line[i] | 0x20) != field[i]) {
      return false;
    }
  }
  return true;
}

// Copies a header's value, without blanks and the line end.
void copyValue(const char* line, size_t length, size_t nameLength, char* value, size_t size) {
  // The name's length counts its colon, so the value starts right after it.
  const char* from = line + nameLength;
  const char* to = line + length;
  while (from < to && (*from == ' ' || *from == '\t')) {
    ++from;
  }
  while (to > from && (to[-1] == '\r' || to[-1] == '\n' || to[-1] == ' ')) {
    --to;
  }
  // A value too long for the buffer is cut to size - 1 bytes, which leaves room for the null; size
  // must be at least 1.
  const size_t kept = static_cast<size_t>(to - from) < size - 1 ? static_cast<size_t>(to - from) : size - 1;
  std::memcpy(value, from, kept);
  value[kept] = '\0';
}

// libcurl calls this once for each header line, before the body arrives. It has to return the full
// length, since any other count aborts the transfer.
size_t onHeader(char* line, size_t size, size_t count, void* user) {
  auto* const request = static_cast<Request*>(user);
  const size_t length = size * count;
  if (startsWithField(line, length, "http/")) { // a new answer: a redirect's or a 100's went before
    // -1 stands for an answer without a Content-Range, so nothing from an earlier answer can pass
    // for this one's.
    request->rangeFirst = request->rangeLast = request->rangeTotal = -1;
    request->etag[0] = '\0';
  } else if (startsWithField(line, length, "content-range:")) {
    char value[128];
    copyValue(line, length, 14, value, sizeof value);
    if (!parseContentRange(value, &request->rangeFirst, &request->rangeLast, &request->rangeTotal)) {
      // No offset equals -2, so judgePartial rejects the range; being below 0, the total is not
      // compared with the object's size and so does not read as a changed object.
      request->rangeFirst = request->rangeLast = request->rangeTotal = -2; // present, and wrong
    }
  } else if (startsWithField(line, length, "etag:")) {
    // Only blanks and the line end are trimmed: the tag keeps its quotes and can go back unaltered
    // in if-match.
    copyValue(line, length, 5, request->etag, tagCapacity);
  } else if (startsWithField(line, length, "x-amz-request-id:") ||
             (startsWithField(line, length, "x-amzn-requestid:") && request->requestId[0] == '\0')) {
    copyValue(line, length, 17, request->requestId, tagCapacity); // both names are 17 long
  }
  return length;
}

// Sorts the body by status: a 206 fills the row, another success is refused, and an error's text
// is kept for describeStatus. Returning 0 for a piece that holds data makes libcurl end the
// transfer with a write error, which judgeAnswer tells from a real one by `refused`.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* const request = static_cast<Request*>(user);
  const size_t length = size * count;
  long status = 0;
  curl.easyGetinfo(request->easy, CURLINFO_RESPONSE_CODE, &status);
  // The test comes before the copy, so the row never grows past its length: with 90 of 100 bytes
  // in, a piece of 20 is not copied and the transfer is refused.
  if (status == 206 && request->got + length <= request->length) {
    std::memcpy(request->bytes + request->got, data, length);
    request->got += length;
    return length;
  }
  if (status >= 200 && status < 300) {
    request->refused = true; // the whole object, or more than asked
    return 0;
  }
  // bodyLength stays at least one below the buffer's size, so this cannot wrap. Text beyond the
  // room is dropped, but its full length is still returned so that the transfer goes on.
  const size_t room = sizeof request->body - 1 - request->bodyLength;
  const size_t kept = length < room ? length : room;
  std::memcpy(request->body + request->bodyLength, data, kept);
  request->bodyLength += kept;
  request->body[request->bodyLength] = '\0';
  return length;
}

// Sets what stays the same for all of a request's transfers. The handle is kept across rows and
// retries, while prepareRequest sets what differs for each attempt.
bool makeHandle(Request* request, const RequestSettings* settings) {
  request->easy = curl.easyInit();
  CURL* const easy = request->easy;
  if (easy == nullptr) {
    return false;
  }
  curl.easySetopt(easy, CURLOPT_URL, settings->url);
  // takeFinished gets the request back from a finished handle through this pointer.
  curl.easySetopt(easy, CURLOPT_PRIVATE, request);
  curl.easySetopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl.easySetopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easySetopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl.easySetopt(easy, CURLOPT_FOLLOWLOCATION, settings->followRedirects ? 1L : 0L);
  curl.easySetopt(easy, CURLOPT_MAXREDIRS, 5L);
  curl.easySetopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl.easySetopt(easy, CURLOPT_HEADERDATA, request);
  curl.easySetopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl.easySetopt(easy, CURLOPT_WRITEDATA, request);
  curl.easySetopt(easy, CURLOPT_ERRORBUFFER, request->errorBuffer);
  curl.easySetopt(easy, CURLOPT_USERAGENT, "luma-extract/1.0");
  // HTTP/2 is tried over TLS only; a plain http URL stays with HTTP/1.1.
  curl.easySetopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl.easySetopt(easy, CURLOPT_PIPEWAIT, 1L); // share an HTTP/2 connection rather than open more
  curl.easySetopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl.easySetopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  // a transfer that stalls for 20 s is a timeout, and is tried again
  curl.easySetopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl.easySetopt(easy, CURLOPT_LOW_SPEED_TIME, 20L);
  curl.easySetopt(easy, CURLOPT_BUFFERSIZE, 16384L);
  if (settings->caFile != nullptr) {
    curl.easySetopt(easy, CURLOPT_CAINFO, settings->caFile);
  }
  if (settings->sigv4 != nullptr) {
    curl.easySetopt(easy, CURLOPT_AWS_SIGV4, settings->sigv4);
  }
  return true;
}

// Whether a transfer that failed without an answer may succeed if tried
// again: the connection, not the request, was at fault.
bool transferMayRecover(CURLcode result) {
  switch (result) {
  case CURLE_COULDNT_RESOLVE_HOST:
  case CURLE_COULDNT_CONNECT:
  case CURLE_OPERATION_TIMEDOUT:
  case CURLE_SEND_ERROR:
  case CURLE_RECV_ERROR:
  case CURLE_GOT_NOTHING:
  case CURLE_PARTIAL_FILE:
  case CURLE_HTTP2:
  case CURLE_HTTP2_STREAM:
  case CURLE_SSL_CONNECT_ERROR:
    return true;
  // Whatever is left, such as a certificate that does not verify, would most likely fail the same
  // way again.
  default:
    return false;
  }
}

// "HTTP 403 AccessDenied, request id ABC": the status, and what an S3
// error answer names.
void describeStatus(Request* request, long status) {
  char code[128] = "";
  xmlField(request->body, "Code", code, sizeof code);
  // The header's request id comes first; the one in the body only fills a gap.
  if (request->requestId[0] == '\0') {
    xmlField(request->body, "RequestId", request->requestId, tagCapacity);
  }
  std::snprintf(request->error, sizeof request->error, "HTTP %ld%s%s%s%s", status, code[0] != '\0' ? " " : "",
                code, request->requestId[0] != '\0' ? ", request id " : "", request->requestId);
}

// Accepts a 206 only if it is the very range asked for, from the same object. For offset 1000 and
// length 500 that is bytes 1000-1499 with 500 received.
Verdict judgePartial(Request* request, int64_t size, const char* etag) {
  const int64_t last = request->offset + static_cast<int64_t>(request->length) - 1;
  // A tag missing on either side proves nothing, so then only the total size can show a change.
  const bool versionKept =
      etag == nullptr || etag[0] == '\0' || request->etag[0] == '\0' || std::strcmp(etag, request->etag) == 0;
  if (!request->probing && (!versionKept || (request->rangeTotal >= 0 && request->rangeTotal != size))) {
    std::snprintf(request->error, sizeof request->error, "the object changed during the run");
    return answerChanged;
  }
  // Only the first request may get less than it asked for, and only if the range reaches the
  // object's end: 0-299 of 300 will do when 500 bytes were asked for.
  const bool asked = request->rangeFirst == request->offset && request->rangeTotal >= 0 &&
                     (request->rangeLast == last || (request->probing && request->rangeLast < last &&
                                                     request->rangeLast == request->rangeTotal - 1));
  if (!asked || request->got != static_cast<size_t>(request->rangeLast - request->rangeFirst + 1)) {
    std::snprintf(request->error, sizeof request->error,
                  "the server answered bytes %" PRId64 "-%" PRId64 " (%zu of them) for bytes %" PRId64
                  "-%" PRId64,
                  request->rangeFirst, request->rangeLast, request->got, request->offset, last);
    return answerFailed;
  }
  return answerGood;
}

// An object too short for a whole frame needs no ranges: 416 with its size
// (an empty one), or 200 with a length under a frame's. Its size is taken.
bool judgeTooShort(Request* request, long status) {
  curl_off_t length = -1;
  curl.easyGetinfo(request->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (status == 416 && request->rangeTotal >= 0) {
    return true;
  }
  // An unknown length stays -1 and is not taken for a short object.
  if (status == 200 && length >= 0 && length < static_cast<curl_off_t>(frameSize)) {
    request->rangeTotal = length;
    request->got = 0;
    return true;
  }
  return false;
}

} // namespace

// The outputs are written only on success. The trailing %c catches extra text: "bytes 0-499/1234"
// converts three values, while "bytes 0-499/1234x" converts four and is rejected. A total given as
// '*' is rejected too.
bool parseContentRange(const char* text, int64_t* first, int64_t* last, int64_t* total) {
  long long a = -1;
  long long b = -1;
  long long t = -1;
  char end = '\0';
  if (std::sscanf(text, "bytes */%lld%c", &t, &end) == 1 && t >= 0) {
    *first = *last = -1;
    *total = t;
    return true;
  }
  if (std::sscanf(text, "bytes %lld-%lld/%lld%c", &a, &b, &t, &end) == 3 && a >= 0 && b >= a && t > b) {
    *first = a;
    *last = b;
    *total = t;
    return true;
  }
  return false;
}

// Runs before every attempt, once the handle is out of the multi handle. libcurl does not copy the
// header list, so the old one may be freed only when its transfer is over.
bool prepareRequest(Request* request, const RequestSettings* settings, const char* etag,
                    const char* userPassword, const char* token) {
  if (request->easy == nullptr && !makeHandle(request, settings)) {
    return false;
  }
  curl.slistFreeAll(request->headers);
  request->headers = nullptr;
  char line[4200];
  // Both ends of a byte range are included, hence the - 1: offset 1000 and length 500 ask for
  // 1000-1499.
  std::snprintf(line, sizeof line, "range: bytes=%" PRId64 "-%" PRId64, request->offset,
                request->offset + static_cast<int64_t>(request->length) - 1);
  curl_slist* list = curl.slistAppend(nullptr, line);
  if (etag != nullptr && etag[0] != '\0' && !request->probing) {
    std::snprintf(line, sizeof line, "if-match: %s", etag); // another version answers 412
    // A failed append has to stay null to the end: appending to null would start a new list
    // without the range line, and the final check would miss it.
    list = list == nullptr ? nullptr : curl.slistAppend(list, line);
  }
  if (settings->sigv4 != nullptr) {
    std::snprintf(line, sizeof line, "x-amz-content-sha256: %s", emptyPayloadHash);
    list = list == nullptr ? nullptr : curl.slistAppend(list, line);
    // Set at each attempt, since the credentials may have been renewed since the last one.
    curl.easySetopt(request->easy, CURLOPT_USERPWD, userPassword);
  }
  if (settings->sigv4 != nullptr && token[0] != '\0') {
    std::snprintf(line, sizeof line, "x-amz-security-token: %s", token);
    list = list == nullptr ? nullptr : curl.slistAppend(list, line);
  }
  request->headers = list;
  curl.easySetopt(request->easy, CURLOPT_HTTPHEADER, list);
  // A retry starts the row again from its first byte, so nothing the callbacks gathered in the
  // failed attempt may remain.
  request->got = 0;
  request->bodyLength = 0;
  request->body[0] = '\0';
  request->refused = false;
  request->requestId[0] = '\0';
  request->errorBuffer[0] = '\0';
  request->rangeFirst = request->rangeLast = request->rangeTotal = -1;
  return list != nullptr;
}

// The order of the tests matters. A short object sent whole with a 200 has also been refused by
// onBody, so it must be recognised before that counts as ignoring ranges; and a refused transfer
// carries a write error of our own making, which must not be reported as the network's.
Verdict judgeAnswer(Request* request, CURLcode result, int64_t size, const char* etag) {
  long status = 0;
  curl.easyGetinfo(request->easy, CURLINFO_RESPONSE_CODE, &status);
  if (request->probing && judgeTooShort(request, status)) {
    return answerGood;
  }
  if (request->refused && status >= 200 && status < 300 && status != 206) {
    std::snprintf(request->error, sizeof request->error,
                  "the server ignores byte ranges (HTTP %ld with the whole object)", status);
    return answerIgnoresRange;
  }
  if (result != CURLE_OK && !request->refused) {
    std::snprintf(request->error, sizeof request->error, "%s",
                  request->errorBuffer[0] != '\0' ? request->errorBuffer : curl.easyStrerror(result));
    return transferMayRecover(result) ? answerRetry : answerFailed;
  }
  if (status == 206 && !request->refused) {
    return judgePartial(request, size, etag);
  }
  if (status == 206) {
    std::snprintf(request->error, sizeof request->error, "the server sent more than the bytes asked for");
    return answerFailed;
  }
  // Rows are asked for only inside the size found at opening, so a 416 later means that the object
  // has shrunk.
  if (status == 412 || (status == 416 && !request->probing)) {
    std::snprintf(request->error, sizeof request->error, "the object changed during the run (HTTP %ld)",
                  status);
    return answerChanged;
  }
  describeStatus(request, status);
  // Both verdicts lead to a retry, but this one tells retryBackoff that the server is throttling.
  // Other statuses, such as 403 or 404, fail at once.
  if (status == 429 || status == 503) {
    return answerSlowDown;
  }
  return status == 500 || status == 502 || status == 504 ? answerRetry : answerFailed;
}

// The handle must have left the multi handle before this, as closeWindow sees to in closeRemote.
// The nulls make a second call harmless and let prepareRequest build a new handle.
void endRequest(Request* request) {
  if (request->easy != nullptr) {
    curl.easyCleanup(request->easy);
  }
  curl.slistFreeAll(request->headers);
  request->easy = nullptr;
  request->headers = nullptr;
}
