// File names between the UTF-16 of Windows and the bytes the routine takes.
// Plain code over char16_t, with no call of the system's, so that it can be
// checked on any host.
#pragma once

#include <cstddef>

// The longest command line Windows passes, in UTF-16 units; no argument and
// no name can be longer.
constexpr size_t commandLineUnits = 32768;

// Names travel through the routine as generalised UTF-8: UTF-8 that also
// encodes a lone surrogate (legal in NTFS names) as its own three bytes, so
// the name handed back to the file API is exactly the UTF-16 the process was
// given. Plain UTF-8 would turn it into U+FFFD, the name of another file.
// Returns the bytes written to `bytes` (without a terminator), or 0 if the
// name does not fit in `capacity`.
size_t encodeName(const char16_t* wide, char* bytes, size_t capacity);

// The UTF-16 name a generalised UTF-8 name stands for, exactly, into `wide`
// of `capacity` units with its terminator. False, and an empty name, where
// the bytes are not of that form (which no file has) or do not fit.
bool decodeName(const char* name, char16_t* wide, size_t capacity);

// decodeName for the file API, where wchar_t is UTF-16, into a buffer of the
// layer's own (one name at a time).
const wchar_t* toUtf16(const char* name);
