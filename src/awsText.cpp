// Small readers of AWS's answers and files: enough for credentials, not a
// general parser.
#include "awsText.h"

#include <cstdio>
#include <cstring>

namespace {

// Refuses a value rather than cutting it, and leaves the buffer untouched then. A buffer of 128
// takes 127 characters, the last byte being the terminator.
bool copyOut(const char* from, size_t length, char* value, size_t size) {
  if (length >= size) {
    return false;
  }
  std::memcpy(value, from, length);
  value[length] = '\0';
  return true;
}

// The carriage return counts as blank so that files with Windows line ends read the same. A
// newline can't occur here, because iniValue splits lines at it.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The line's text between `from` and `to` without blanks at either end.
void trim(const char** from, const char** to) {
  while (*from < *to && isBlank(**from)) {
    ++*from;
  }
  // The end points one past the last character. Stopping at the start turns a line of blanks into
  // an empty range.
  while (*to > *from && isBlank((*to)[-1])) {
    --*to;
  }
}

} // namespace

bool jsonField(const char* text, const char* name, char* value, size_t size) {
  char quoted[80];
  // The quotes are part of what is searched for, so looking for Token does not match inside
  // "SessionToken".
  const int length = std::snprintf(quoted, sizeof quoted, "\"%s\"", name);
  if (length < 0 || static_cast<size_t>(length) >= sizeof quoted) {
    return false;
  }
  for (const char* at = std::strstr(text, quoted); at != nullptr; at = std::strstr(at + 1, quoted)) {
    const char* p = at + length;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') {
      ++p;
    }
    if (*p++ != ':') {
      continue; // a value that happens to be the name
    }
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') {
      ++p;
    }
    // A number, null or object is no string value, and the search ends there without trying a
    // later field of the same name.
    if (*p++ != '"') {
      return false;
    }
    const char* const end = std::strchr(p, '"'); // credentials hold no escapes
    return end != nullptr && copyOut(p, static_cast<size_t>(end - p), value, size);
  }
  return false;
}

bool xmlField(const char* text, const char* name, char* value, size_t size) {
  char open[80];
  char close[80];
  const int openLength = std::snprintf(open, sizeof open, "<%s>", name);
  const int closeLength = std::snprintf(close, sizeof close, "</%s>", name);
  // The closing tag is one character longer than the opening one, so if it fits, both do.
  if (openLength < 0 || closeLength < 0 || static_cast<size_t>(closeLength) >= sizeof close) {
    return false;
  }
  const char* const at = std::strstr(text, open);
  if (at == nullptr) {
    return false;
  }
  const char* const from = at + openLength;
  const char* const end = std::strstr(from, close);
  return end != nullptr && copyOut(from, static_cast<size_t>(end - from), value, size);
}

namespace {

// Whether the trimmed line is a section header naming `section`; sets
// `*isHeader` for any header.
bool opensSection(const char* from, const char* to, const char* section, bool* isHeader) {
  *isHeader = from < to && *from == '[' && to[-1] == ']';
  if (!*isHeader) {
    return false;
  }
  // Blanks inside the brackets are ignored, so "[ profile dev ]" opens "profile dev". The lengths
  // are compared too, so "dev" does not open "dev2".
  const char* name = from + 1;
  const char* nameEnd = to - 1;
  trim(&name, &nameEnd);
  const size_t length = std::strlen(section);
  return static_cast<size_t>(nameEnd - name) == length && std::strncmp(name, section, length) == 0;
}

// The value of a trimmed "key = value" line, if its key is `key`.
bool keyValue(const char* from, const char* to, const char* key, char* value, size_t size, bool* found) {
  const size_t keyLength = std::strlen(key);
  *found = false;
  // The line must be longer than the key, as an equals sign has to follow.
  if (static_cast<size_t>(to - from) <= keyLength || std::strncmp(from, key, keyLength) != 0) {
    return false;
  }
  const char* p = from + keyLength;
  while (p < to && isBlank(*p)) {
    ++p;
  }
  // Rejects longer keys that merely begin alike: looking for "region", a line "region_x = 1" stops
  // here at the underscore.
  if (p == to || *p != '=') {
    return false;
  }
  ++p;
  // An empty value, as in "key =", still counts as found and is copied as an empty string.
  trim(&p, &to);
  *found = true;
  return copyOut(p, static_cast<size_t>(to - p), value, size);
}

} // namespace

bool iniValue(const char* text, const char* section, const char* key, char* value, size_t size) {
  bool inSection = false;
  for (const char* line = text; *line != '\0';) {
    const char* lineEnd = std::strchr(line, '\n');
    lineEnd = lineEnd == nullptr ? line + std::strlen(line) : lineEnd;
    const char* from = line;
    const char* to = lineEnd;
    trim(&from, &to);
    bool isHeader = false;
    const bool opens = opensSection(from, to, section, &isHeader);
    // Only a header changes the state, so a section lasts until the next header, and one that
    // occurs twice is searched both times.
    inSection = isHeader ? opens : inSection;
    bool found = false;
    const bool copied = !isHeader && inSection && keyValue(from, to, key, value, size, &found);
    // The first matching key decides, even if its value does not fit; later ones are not tried.
    if (found) {
      return copied;
    }
    // A last line without a newline leaves the pointer on the terminator, which ends the loop.
    line = *lineEnd == '\0' ? lineEnd : lineEnd + 1;
  }
  return false;
}

int64_t isoSeconds(const char* text) {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  // Whatever follows the seconds, such as a fraction or the Z, is not looked at.
  if (std::sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d", &year, &month, &day, &hour, &minute, &second) != 6 ||
      month < 1 || month > 12 || day < 1 || day > 31) {
    return -1;
  }
  // days from 1970-01-01 of a date in the proleptic Gregorian calendar
  const int64_t y = month <= 2 ? year - 1 : year;
  // Division truncates towards zero, so a negative year is shifted first: -1 gives era -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yearOfEra = y - era * 400;
  // Years are counted from March, which puts the leap day last: 1 March is day 0 and 29 February
  // day 365.
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // For 1970-01-01 the era is 4 and the day of the era 135080: 584388 + 135080 - 719468 = 0.
  const int64_t days = era * 146097 + dayOfEra - 719468;
  return days * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second;
}
