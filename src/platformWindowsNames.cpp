#include "platformWindowsNames.h"

#include <cstdint>
#include <cstring>

#include "objectAddress.h"
#include "platform.h"

namespace {

// The UTF-8 length of a sequence that starts with `lead`; 0 for a byte that
// starts none.
size_t sequenceLength(unsigned char lead) {
  return lead < 0x80 ? 1 : lead >= 0xF8 ? 0 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
}

// The code point of the sequence of `length` bytes at `bytes`, or
// 0xFFFFFFFF where it is not one.
uint32_t decodeOne(const unsigned char* bytes, size_t length) {
  uint32_t code = length == 1 ? bytes[0] : bytes[0] & (0x3Fu >> (length - 1));
  for (size_t k = 1; k < length; ++k) {
    if ((bytes[k] & 0xC0) != 0x80) {
      return 0xFFFFFFFF;
    }
    code = (code << 6) | (bytes[k] & 0x3Fu);
  }
  return code > 0x10FFFF ? 0xFFFFFFFF : code;
}

} // namespace

size_t encodeName(const char16_t* wide, char* bytes, size_t capacity) {
  size_t used = 0;
  for (size_t i = 0; wide[i] != 0; ++i) {
    uint32_t code = wide[i];
    if (code >= 0xD800 && code < 0xDC00 && wide[i + 1] >= 0xDC00 && wide[i + 1] < 0xE000) {
      code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<uint32_t>(wide[i + 1]) - 0xDC00);
      ++i;
    }
    const size_t length = code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
    if (used + length >= capacity) {
      return 0;
    }
    static const unsigned char leads[] = {0, 0, 0xC0, 0xE0, 0xF0};
    for (size_t k = length; k-- > 1;) {
      bytes[used + k] = static_cast<char>(0x80 | (code & 0x3F));
      code >>= 6;
    }
    bytes[used] = static_cast<char>(leads[length] | code);
    used += length;
  }
  return used;
}

bool decodeName(const char* name, char16_t* wide, size_t capacity) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(name);
  size_t used = 0;
  for (size_t length = 0; *bytes != 0; bytes += length) {
    length = sequenceLength(*bytes);
    const uint32_t code = length == 0 ? 0xFFFFFFFF : decodeOne(bytes, length);
    const size_t units = code >= 0x10000 ? 2 : 1;
    if (code == 0xFFFFFFFF || used + units >= capacity) {
      wide[0] = 0;
      return false;
    }
    if (code >= 0x10000) {
      wide[used++] = static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
      wide[used++] = static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      wide[used++] = static_cast<char16_t>(code);
    }
  }
  wide[used] = 0;
  return true;
}

const wchar_t* toUtf16(const char* name) {
  static char16_t wide[commandLineUnits + 1];
  decodeName(name, wide, sizeof wide / sizeof wide[0]);
  return reinterpret_cast<const wchar_t*>(wide);
}

// A lone surrogate cannot be shown: it becomes U+FFFD, which takes the same
// three bytes. The result stays valid until the next call.
const char* shownName(const char* fileName) {
  static char shown[3 * commandLineUnits + 1];
  maskUrl(fileName, shown, sizeof shown); // a file's name is copied as it is
  const size_t i = std::strlen(shown);
  for (size_t k = 0; k + 2 < i; ++k) {
    if (static_cast<unsigned char>(shown[k]) == 0xED &&
        (static_cast<unsigned char>(shown[k + 1]) & 0xE0) == 0xA0) {
      shown[k] = static_cast<char>(0xEF);
      shown[k + 1] = static_cast<char>(0xBF);
      shown[k + 2] = static_cast<char>(0xBD);
    }
  }
  return shown;
}
