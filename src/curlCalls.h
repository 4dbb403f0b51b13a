// The libcurl functions the remote input uses, called through this table:
// where libcurl is the system's shared library it is loaded only when a
// run reads a URL, so that a run on a file loads none of its dozens of
// dependencies (milliseconds at every start, and libraries that may print
// at load where memory is short).
#pragma once

#include <curl/curl.h>

struct CurlCalls {
  CURLcode (*globalInit)(long flags);
  CURL* (*easyInit)();
  CURLcode (*easySetopt)(CURL* easy, CURLoption option, ...);
  CURLcode (*easyGetinfo)(CURL* easy, CURLINFO info, ...);
  CURLcode (*easyPerform)(CURL* easy);
  void (*easyCleanup)(CURL* easy);
  const char* (*easyStrerror)(CURLcode code);
  curl_slist* (*slistAppend)(curl_slist* list, const char* text);
  void (*slistFreeAll)(curl_slist* list);
  CURLM* (*multiInit)();
  CURLMcode (*multiSetopt)(CURLM* multi, CURLMoption option, ...);
  CURLMcode (*multiAddHandle)(CURLM* multi, CURL* easy);
  CURLMcode (*multiRemoveHandle)(CURLM* multi, CURL* easy);
  CURLMcode (*multiPerform)(CURLM* multi, int* running);
  CURLMcode (*multiPoll)(CURLM* multi, curl_waitfd* extra, unsigned count, int milliseconds, int* ready);
  CURLMsg* (*multiInfoRead)(CURLM* multi, int* left);
  CURLMcode (*multiCleanup)(CURLM* multi);
  curl_version_info_data* (*versionInfo)(CURLversion age);
};

extern CurlCalls curl;

// Fills the table, once, and initialises libcurl; false where it cannot be
// had (the shared library is not installed, or is older than 7.85).
bool loadCurl();
