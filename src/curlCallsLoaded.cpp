// The table filled from the system's shared libcurl, loaded at the first
// URL. LUMA_CURL_LIBRARY is its name, which the build gives.
#include <dlfcn.h>

#include "curlCalls.h"

// Static storage: every entry is null until loadCurl has filled it.
CurlCalls curl;

namespace {

template <typename Function> bool find(void* library, const char* name, Function* into) {
  // dlsym's untyped pointer is cast to the member's type; nothing checks that name and member
  // belong together.
  void* const found = dlsym(library, name);
  *into = reinterpret_cast<Function>(found);
  return found != nullptr;
}

bool fill(void* library) {
  // Stops at the first missing name, leaving the entries after it null.
  return find(library, "curl_global_init", &curl.globalInit) &&
         find(library, "curl_easy_init", &curl.easyInit) &&
         find(library, "curl_easy_setopt", &curl.easySetopt) &&
         find(library, "curl_easy_getinfo", &curl.easyGetinfo) &&
         find(library, "curl_easy_perform", &curl.easyPerform) &&
         find(library, "curl_easy_cleanup", &curl.easyCleanup) &&
         find(library, "curl_easy_strerror", &curl.easyStrerror) &&
         find(library, "curl_slist_append", &curl.slistAppend) &&
         find(library, "curl_slist_free_all", &curl.slistFreeAll) &&
         find(library, "curl_multi_init", &curl.multiInit) &&
         find(library, "curl_multi_setopt", &curl.multiSetopt) &&
         find(library, "curl_multi_add_handle", &curl.multiAddHandle) &&
         find(library, "curl_multi_remove_handle", &curl.multiRemoveHandle) &&
         find(library, "curl_multi_perform", &curl.multiPerform) &&
         find(library, "curl_multi_poll", &curl.multiPoll) &&
         find(library, "curl_multi_info_read", &curl.multiInfoRead) &&
         find(library, "curl_multi_cleanup", &curl.multiCleanup);
}

// 7.85 is the first with the protocol lists that keep requests to HTTP.
bool recentEnough(void* library) {
  // versionInfo must be found before it is called. version_num holds one byte each for major,
  // minor and patch: 0x075500 is 7, 0x55 = 85, 0.
  return find(library, "curl_version_info", &curl.versionInfo) &&
         curl.versionInfo(CURLVERSION_NOW)->version_num >= 0x075500;
}

} // namespace

bool loadCurl() {
  static int loaded = -1; // not yet tried
  if (loaded < 0) {
    // RTLD_NOW resolves the library's functions here, so that an unresolved one fails the load and
    // not a later call.
    void* const library = dlopen(LUMA_CURL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    // fill sets globalInit, so it comes before that call. The result is 0 or 1, so a failure is
    // not tried again.
    loaded = library != nullptr && recentEnough(library) && fill(library) &&
             curl.globalInit(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  }
  return loaded == 1;
}
