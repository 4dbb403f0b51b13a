// The credential chain. Each source is asked in turn; the first that has
// credentials gives them. Answers are read with a blocking request each:
// they come once at the start, and again only before temporary ones end.
#include "awsCredentials.h"

#include "curlCalls.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "awsText.h"

namespace {

// Files and HTTP answers share this limit. One byte is kept for the terminator, so at most 16383
// bytes of either are held.
constexpr size_t answerCapacity = 16384;

// The text is always terminated, so the parsers can take it as a C string. Callers that cut it at
// a line break leave the length as it was, so after such a cut only the terminator counts.
struct Answer {
  char text[answerCapacity];
  size_t length;
};

// libcurl's write callback, which may run several times for one answer with chunks that are not
// terminated; each is appended and the end terminated again. Returning less than it was given
// makes libcurl abort the transfer, so an answer that is too long ends as status 0 in fetch.
size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* answer = static_cast<Answer*>(user);
  const size_t length = size * count;
  if (answer->length + length >= answerCapacity) {
    return 0; // no credentials answer is this long
  }
  std::memcpy(answer->text + answer->length, data, length);
  answer->length += length;
  answer->text[answer->length] = '\0';
  return length;
}

// One request: GET, or PUT or POST with `body`. Metadata endpoints are
// asked directly, never through a proxy. Returns the HTTP status, 0 when
// no answer came.
long fetch(const char* url, const char* method, curl_slist* headers, const char* body, bool local,
           Answer* answer) {
  CURL* const easy = curl.easyInit();
  if (easy == nullptr) {
    return 0;
  }
  *answer = Answer{};
  curl.easySetopt(easy, CURLOPT_URL, url);
  // Keeps libcurl from using signals for its timeouts, which could disturb other threads.
  curl.easySetopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl.easySetopt(easy, CURLOPT_CUSTOMREQUEST, method);
  curl.easySetopt(easy, CURLOPT_HTTPHEADER, headers);
  curl.easySetopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl.easySetopt(easy, CURLOPT_WRITEDATA, answer);
  // A local endpoint answers at once or is not there, so the search gives up on it after one
  // second to connect and three in all. STS is across the network and gets ten and thirty.
  curl.easySetopt(easy, CURLOPT_CONNECTTIMEOUT_MS, local ? 1000L : 10000L);
  curl.easySetopt(easy, CURLOPT_TIMEOUT_MS, local ? 3000L : 30000L);
  // libcurl keeps only the pointer, so the body must live until the transfer is over. An empty
  // string differs from null here: it sends a body of length zero. The method set above replaces
  // the POST that this option implies.
  if (body != nullptr) {
    curl.easySetopt(easy, CURLOPT_POSTFIELDS, body);
  }
  if (local) {
    curl.easySetopt(easy, CURLOPT_NOPROXY, "*");
  }
  long status = 0;
  // A failed transfer leaves the status 0, even if part of an answer arrived, and the callers
  // accept nothing but 200.
  if (curl.easyPerform(easy) == CURLE_OK) {
    curl.easyGetinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  }
  curl.easyCleanup(easy);
  return status;
}

// A null path counts as a file that can't be opened, so callers can pass the result of setting()
// directly. Whatever was in the buffer before is cleared first.
bool readWhole(const char* path, Answer* into) {
  *into = Answer{};
  FILE* const file = path == nullptr ? nullptr : std::fopen(path, "rb");
  if (file == nullptr) {
    return false;
  }
  into->length = std::fread(into->text, 1, answerCapacity - 1, file);
  into->text[into->length] = '\0';
  std::fclose(file);
  return true;
}

// A file below the home folder, or the one its variable names.
bool readAwsFile(const char* variable, const char* leaf, Answer* into) {
  // A set variable replaces the path below the home folder altogether: if its file can't be read,
  // the usual one is not tried.
  if (setting(variable) != nullptr) {
    return readWhole(setting(variable), into);
  }
  const char* home = setting("HOME");
  home = home != nullptr ? home : setting("USERPROFILE");
  char path[4096];
  // snprintf returns the length the whole path needs, so a path that was cut is refused instead of
  // opening some other file.
  if (home == nullptr ||
      std::snprintf(path, sizeof path, "%s/.aws/%s", home, leaf) >= static_cast<int>(sizeof path)) {
    return false;
  }
  return readWhole(path, into);
}

const char* profile() { return setting("AWS_PROFILE") != nullptr ? setting("AWS_PROFILE") : "default"; }

// The config file names every profile but the default "profile NAME".
void configSection(char* section, size_t size) {
  const char* const name = profile();
  // With AWS_PROFILE=dev the section is "profile dev"; without it, "default". The "%s" form keeps
  // a percent sign in a name from being read as a format.
  std::snprintf(section, size, std::strcmp(name, "default") == 0 ? "%s" : "profile %s", name);
}

// A value that does not fit counts as absent, though its beginning has then been written to the
// buffer.
bool copySetting(const char* name, char* value, size_t size) {
  const char* const found = setting(name);
  return found != nullptr && std::snprintf(value, size, "%s", found) < static_cast<int>(size);
}

bool fromEnvironment(const char* /*region*/, Credentials* credentials) {
  if (!copySetting("AWS_ACCESS_KEY_ID", credentials->keyId, sizeof credentials->keyId) ||
      !copySetting("AWS_SECRET_ACCESS_KEY", credentials->secret, sizeof credentials->secret)) {
    return false;
  }
  // The token is optional, as long-term keys have none, so the result is not looked at. The expiry
  // stays 0, so credentialsDue never asks for these again.
  copySetting("AWS_SESSION_TOKEN", credentials->token, sizeof credentials->token);
  return true;
}

// Fills the credentials from a JSON answer (container and instance
// metadata) or an XML one (STS), whose fields differ in name only.
bool fromAnswer(const Answer* answer, bool xml, Credentials* credentials) {
  // Both readers have the same signature, so one pointer serves both formats.
  auto field = xml ? xmlField : jsonField;
  char expiration[64] = "";
  if (!field(answer->text, "AccessKeyId", credentials->keyId, sizeof credentials->keyId) ||
      !field(answer->text, "SecretAccessKey", credentials->secret, sizeof credentials->secret)) {
    return false;
  }
  field(answer->text, xml ? "SessionToken" : "Token", credentials->token, sizeof credentials->token);
  if (field(answer->text, "Expiration", expiration, sizeof expiration)) {
    // isoSeconds gives -1 for a time it can't read; that becomes 0, which stands for credentials
    // that do not end.
    const int64_t ends = isoSeconds(expiration);
    credentials->expires = ends > 0 ? ends : 0;
  }
  return true;
}

// Appends `text` form-encoded.
void appendForm(char* out, size_t size, const char* text) {
  // The buffer must already hold a terminated string, since the text goes after its end.
  size_t used = std::strlen(out);
  // An escape takes three characters and snprintf adds a terminator, so four bytes must be free
  // before each step. Text beyond that is dropped.
  for (const char* p = text; *p != '\0' && used + 4 < size; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out[used++] = static_cast<char>(c);
    } else {
      // The colon in a role's ARN becomes %3A, and a slash %2F.
      used += static_cast<size_t>(std::snprintf(out + used, size - used, "%%%02X", c));
    }
  }
  out[used] = '\0';
}

// AssumeRoleWithWebIdentity: the token file's token for the role's
// temporary credentials. The request needs no signature.
bool fromWebIdentity(const char* region, Credentials* credentials) {
  const char* const tokenFile = setting("AWS_WEB_IDENTITY_TOKEN_FILE");
  const char* const role = setting("AWS_ROLE_ARN");
  Answer token{};
  if (tokenFile == nullptr || role == nullptr || !readWhole(tokenFile, &token)) {
    return false;
  }
  // Token files often end in a newline, which would otherwise be encoded as %0A and sent as part
  // of the token.
  while (token.length > 0 && std::isspace(static_cast<unsigned char>(token.text[token.length - 1])) != 0) {
    token.text[--token.length] = '\0';
  }
  const char* const session = setting("AWS_ROLE_SESSION_NAME");
  // Each token byte can grow to three when escaped; the other 1024 bytes are for the field names,
  // role and session name. Being static keeps about 50 KB off the stack, but all calls share the
  // buffer, so two must not run at once.
  static char form[answerCapacity * 3 + 1024];
  std::snprintf(form, sizeof form, "Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleArn=");
  appendForm(form, sizeof form, role);
  std::strcat(form, "&RoleSessionName=");
  appendForm(form, sizeof form, session != nullptr ? session : "luma-extract");
  std::strcat(form, "&WebIdentityToken=");
  appendForm(form, sizeof form, token.text);
  char url[1024];
  // An endpoint for STS alone goes before the general one; the region matters only when neither is
  // set.
  const char* endpoint = setting("AWS_ENDPOINT_URL_STS");
  endpoint = endpoint != nullptr ? endpoint : setting("AWS_ENDPOINT_URL");
  if (endpoint != nullptr) {
    std::snprintf(url, sizeof url, "%s", endpoint);
  } else {
    std::snprintf(url, sizeof url, "https://sts.%s.amazonaws.com/", region);
  }
  curl_slist* const headers = curl.slistAppend(nullptr, "Content-Type: application/x-www-form-urlencoded");
  Answer answer{};
  const long status = fetch(url, "POST", headers, form, false, &answer);
  curl.slistFreeAll(headers);
  return status == 200 && fromAnswer(&answer, true, credentials);
}

// The keys in a section of a shared file, and its session token if any.
bool fromSection(const Answer* file, const char* section, Credentials* credentials) {
  // Both keys must come from the same section. The token is read last, so a section lacking a key
  // never leaves its token behind.
  if (!iniValue(file->text, section, "aws_access_key_id", credentials->keyId, sizeof credentials->keyId) ||
      !iniValue(file->text, section, "aws_secret_access_key", credentials->secret,
                sizeof credentials->secret)) {
    return false;
  }
  iniValue(file->text, section, "aws_session_token", credentials->token, sizeof credentials->token);
  return true;
}

// The credentials file names the section plainly and goes first; the config file is read into the
// same buffer only if that gave no pair of keys.
bool fromSharedFiles(const char* /*region*/, Credentials* credentials) {
  Answer file{};
  char section[256];
  if (readAwsFile("AWS_SHARED_CREDENTIALS_FILE", "credentials", &file) &&
      fromSection(&file, profile(), credentials)) {
    return true;
  }
  configSection(section, sizeof section);
  return readAwsFile("AWS_CONFIG_FILE", "config", &file) && fromSection(&file, section, credentials);
}

// ECS and EKS Pod Identity: an endpoint named by the environment, with the
// authorization token it names.
bool fromContainer(const char* /*region*/, Credentials* credentials) {
  char url[2048];
  const char* const relative = setting("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
  const char* const full = setting("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  // The relative form wins when both are set.
  if (relative != nullptr) {
    std::snprintf(url, sizeof url, "http://169.254.170.2%s", relative);
  } else if (full != nullptr) {
    std::snprintf(url, sizeof url, "%s", full);
  } else {
    return false;
  }
  Answer token{};
  char header[sizeof token.text + 32] = "";
  // A readable token file goes before the token variable. The text is cut at its first line break,
  // because a header must stay on one line.
  if (readWhole(setting("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"), &token)) {
    token.text[std::strcspn(token.text, "\r\n")] = '\0';
    std::snprintf(header, sizeof header, "Authorization: %s", token.text);
  } else if (setting("AWS_CONTAINER_AUTHORIZATION_TOKEN") != nullptr) {
    std::snprintf(header, sizeof header, "Authorization: %s", setting("AWS_CONTAINER_AUTHORIZATION_TOKEN"));
  }
  // Without a token the list stays null: the request gets no extra header, and freeing a null list
  // does nothing.
  curl_slist* const headers = header[0] != '\0' ? curl.slistAppend(nullptr, header) : nullptr;
  Answer answer{};
  const long status = fetch(url, "GET", headers, nullptr, true, &answer);
  curl.slistFreeAll(headers);
  return status == 200 && fromAnswer(&answer, false, credentials);
}

// IMDSv2: a session token first, then the instance role's name, then its
// credentials.
bool fromInstanceMetadata(const char* /*region*/, Credentials* credentials) {
  if (settingIsTrue("AWS_EC2_METADATA_DISABLED")) {
    return false;
  }
  const char* endpoint = setting("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  endpoint = endpoint != nullptr ? endpoint : "http://169.254.169.254";
  char url[1024];
  std::snprintf(url, sizeof url, "%s/latest/api/token", endpoint);
  // The token is asked for 21600 seconds, six hours, though it is used only for the two requests
  // below.
  curl_slist* headers = curl.slistAppend(nullptr, "X-aws-ec2-metadata-token-ttl-seconds: 21600");
  Answer answer{};
  long status = fetch(url, "PUT", headers, "", true, &answer);
  curl.slistFreeAll(headers);
  if (status != 200) {
    return false;
  }
  char header[answerCapacity + 64];
  // The token must be copied into the header now, because the next fetch clears the answer that
  // holds it.
  std::snprintf(header, sizeof header, "X-aws-ec2-metadata-token: %s", answer.text);
  headers = curl.slistAppend(nullptr, header);
  std::snprintf(url, sizeof url, "%s/latest/meta-data/iam/security-credentials/", endpoint);
  status = fetch(url, "GET", headers, nullptr, true, &answer);
  // Only the first line is taken as the role's name. If it is empty, the second request is skipped
  // and fromAnswer then finds no keys.
  answer.text[std::strcspn(answer.text, "\r\n")] = '\0';
  if (status == 200 && answer.text[0] != '\0') {
    char role[256];
    std::snprintf(role, sizeof role, "%.255s", answer.text);
    std::snprintf(url, sizeof url, "%s/latest/meta-data/iam/security-credentials/%s", endpoint, role);
    status = fetch(url, "GET", headers, nullptr, true, &answer);
  }
  curl.slistFreeAll(headers);
  return status == 200 && fromAnswer(&answer, false, credentials);
}

} // namespace

// The pointer is the environment's own: it must not be freed, and a later change of the variable
// may invalidate it. An empty AWS_PROFILE therefore means the default profile.
const char* setting(const char* name) {
  const char* const value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

bool settingIsTrue(const char* name) {
  const char* const value = setting(name);
  if (value == nullptr) {
    return false;
  }
  // Case is ignored, so TRUE counts. At most seven characters are kept, and a longer value cut
  // there still can't equal either word.
  char lower[8] = "";
  for (size_t i = 0; i + 1 < sizeof lower && value[i] != '\0'; ++i) {
    lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(value[i])));
  }
  return std::strcmp(lower, "true") == 0 || std::strcmp(lower, "1") == 0;
}

void findRegion(char* region, size_t size) {
  if (copySetting("AWS_REGION", region, size) || copySetting("AWS_DEFAULT_REGION", region, size)) {
    return;
  }
  // Only the config file is asked for a region, under the same section name as for keys.
  Answer file{};
  char section[256];
  configSection(section, sizeof section);
  if (readAwsFile("AWS_CONFIG_FILE", "config", &file) &&
      iniValue(file.text, section, "region", region, size)) {
    return;
  }
  std::snprintf(region, size, "us-east-1");
}

// The region must be known beforehand, as the STS address may need it. The credentials are
// overwritten even on failure, while the reason is written only then.
bool findCredentials(Credentials* credentials, const char* region, char* why, size_t whySize) {
  // the SDKs' order; each source starts from nothing, so that one that
  // failed half-way leaves no field to the next
  static bool (*const sources[])(const char*, Credentials*) = {
      fromEnvironment, fromWebIdentity, fromSharedFiles, fromContainer, fromInstanceMetadata};
  for (auto* const source : sources) {
    *credentials = Credentials{};
    if (source(region, credentials)) {
      return true;
    }
  }
  *credentials = Credentials{};
  std::snprintf(why, whySize,
                "no AWS credentials were found (set AWS_NO_SIGN_REQUEST=true for a public bucket)");
  return false;
}
