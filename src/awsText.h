// The few pieces of AWS's own formats the tool reads: a field of a JSON or
// XML answer, a value of a shared config or credentials file, and a time.
// Each copies into a caller's buffer, always terminated, and is false where
// the value is absent or does not fit.
#pragma once

#include <cstddef>
#include <cstdint>

// The string value of "name" in a flat JSON object.
bool jsonField(const char* text, const char* name, char* value, size_t size);

// The text of the first <name>...</name> element.
bool xmlField(const char* text, const char* name, char* value, size_t size);

// The value of `key` in section [`section`] of an INI-style file's text
// (the config file names a profile's section "profile NAME", the
// credentials file plain "NAME": the caller says which).
bool iniValue(const char* text, const char* section, const char* key, char* value, size_t size);

// Seconds since 1970 of an ISO 8601 UTC time such as 2026-12-19T13:05:00Z;
// -1 where it is no such time.
int64_t isoSeconds(const char* text);
