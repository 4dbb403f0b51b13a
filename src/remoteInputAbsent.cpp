// A build without libcurl: a name that is a URL opens no input, as a file
// of that name would not be found.
#include "remoteInput.h"

OpenResult openRemote(const char* /*name*/, const char* const* /*certificateFiles*/,
                      RemoteInput** /*remote*/) {
  return openFailed;
}

int64_t remoteSize(const RemoteInput* /*remote*/) { return -1; }

int64_t readRemoteRow(RemoteInput* /*remote*/, void* /*buffer*/, size_t /*length*/, RowPlace /*place*/) {
  return -1;
}

void closeRemote(RemoteInput* /*remote*/) {}

const char* remoteErrorText(const RemoteInput* /*remote*/) { return "this build reads no URLs"; }
