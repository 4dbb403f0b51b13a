// The table filled with the libcurl this program is linked with.
#include "curlCalls.h"

// The entries are matched by position, so their order must be that of the members of CurlCalls.
CurlCalls curl = {curl_global_init,         curl_easy_init,     curl_easy_setopt,   curl_easy_getinfo,
                  curl_easy_perform,        curl_easy_cleanup,  curl_easy_strerror, curl_slist_append,
                  curl_slist_free_all,      curl_multi_init,    curl_multi_setopt,  curl_multi_add_handle,
                  curl_multi_remove_handle, curl_multi_perform, curl_multi_poll,    curl_multi_info_read,
                  curl_multi_cleanup,       curl_version_info};

bool loadCurl() {
  // Initialised on the first call only: a failed start is remembered, not tried again.
  static const bool started = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return started;
}
