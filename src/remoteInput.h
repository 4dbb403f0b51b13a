// Inputs named by URL, read by ranged GETs with many rows in flight. Every
// platform layer hands such a name to these functions and keeps the
// pointer in its own input; the code is the same on every system.
#pragma once

#include <cstddef>
#include <cstdint>

#include "objectAddress.h"
#include "platform.h"

struct RemoteInput;

// Asks for the object's first row, which also tells its size and version.
// An object that is absent, forbidden or unreachable (after retries) does
// not open. A server that ignores byte ranges opens, but its size reads as
// an error, so the run ends at once with its reason. `certificateFiles`,
// ended by a null, are where the system may keep its CA roots, for a
// libcurl that knows no place of its own; null where its TLS asks the
// system.
OpenResult openRemote(const char* name, const char* const* certificateFiles, RemoteInput** remote);

// The object's size as the server gave it when opened; -1 if the server
// cannot serve it by rows.
int64_t remoteSize(const RemoteInput* remote);

// Reads the row at `place` as readRowAt does. The rows that follow it by
// `stride` before `end` are asked for ahead, many at once. A stop ends a
// wait for a row as the end of the object would (0 bytes).
int64_t readRemoteRow(RemoteInput* remote, void* buffer, size_t length, RowPlace place);

// Ends the transfers in flight and closes the connections.
void closeRemote(RemoteInput* remote);

// Why the last request failed: the HTTP status, for S3 the error code and
// request id, or the transfer's error.
const char* remoteErrorText(const RemoteInput* remote);
