#pragma once

#include <curl/curl.h>

#include <thread>

#include "base/result.h"

namespace rovak {

// The entry points of libcurl that the HTTP client calls. The library is
// loaded when the first request is made rather than when the program starts:
// with the thirty or so libraries it brings (TLS, Kerberos, LDAP, SSH, IDN)
// it took most of the start of every command, those that never reach a
// server included.
struct CurlLibrary {
    CURLcode (*global_init)(long flags);
    CURL* (*easy_init)();
    void (*easy_cleanup)(CURL* curl);
    void (*easy_reset)(CURL* curl);
    CURLcode (*easy_setopt)(CURL* curl, CURLoption option, ...);
    CURLcode (*easy_getinfo)(CURL* curl, CURLINFO info, ...);
    CURLcode (*easy_perform)(CURL* curl);
    const char* (*easy_strerror)(CURLcode code);
    CURLHcode (*easy_header)(CURL* curl, const char* name, size_t index, unsigned int origin, int request,
                             curl_header** header);
    curl_slist* (*slist_append)(curl_slist* list, const char* text);
    void (*slist_free_all)(curl_slist* list);
};

// libcurl, loaded and initialised (curl_global_init) the first time this is
// called, by whichever thread, and kept until the process ends. The entries
// are never null. When the library or one of its entries cannot be found, a
// failure says which and what to install; every later call returns the same.
Result<const CurlLibrary*> curl_library();

// Starts curl_library() on a thread of its own and returns at once, so that a command
// that is about to make requests loads the library while it does other work (reading the
// configuration, scanning folders) rather than at its first request, which then waits
// only for what is left. The caller joins the thread before the process ends: a process
// that exits while a thread is still inside the library's loading would run the loaded
// libraries' destructors under it. Without a thread to be had, the thread is not joinable
// and the first request loads the library.
std::thread start_loading_curl_library();

}  // namespace rovak
