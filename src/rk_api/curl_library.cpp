#include "rk_api/curl_library.h"

#include <dlfcn.h>

#include <string>
#include <system_error>
#include <thread>
#include <type_traits>

namespace rovak {
namespace {

// Each field has the type of the function curl.h declares: a field that differs
// fails to build rather than to call.
#define ROVAK_SAME_AS_CURL(field, function) \
    static_assert(std::is_same_v<decltype(CurlLibrary::field), decltype(&::function)>, #function)
ROVAK_SAME_AS_CURL(global_init, curl_global_init);
ROVAK_SAME_AS_CURL(easy_init, curl_easy_init);
ROVAK_SAME_AS_CURL(easy_cleanup, curl_easy_cleanup);
ROVAK_SAME_AS_CURL(easy_reset, curl_easy_reset);
ROVAK_SAME_AS_CURL(easy_setopt, curl_easy_setopt);
ROVAK_SAME_AS_CURL(easy_getinfo, curl_easy_getinfo);
ROVAK_SAME_AS_CURL(easy_perform, curl_easy_perform);
ROVAK_SAME_AS_CURL(easy_strerror, curl_easy_strerror);
ROVAK_SAME_AS_CURL(easy_header, curl_easy_header);
ROVAK_SAME_AS_CURL(slist_append, curl_slist_append);
ROVAK_SAME_AS_CURL(slist_free_all, curl_slist_free_all);
#undef ROVAK_SAME_AS_CURL

// Looks `name` up in `library`, as the type of the field it fills.
template <typename Function>
bool resolve(void* library, const char* name, Function& entry) {
    entry = reinterpret_cast<Function>(::dlsym(library, name));
    return entry != nullptr;
}

Result<const CurlLibrary*> load() {
    static CurlLibrary library;
    // Never closed: the library keeps state (TLS, its threads' resolvers) until the process ends.
    void* handle = ::dlopen(ROVAK_CURL_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = ::dlerror();
        return make_error(std::string("No s'ha pogut carregar la biblioteca HTTP ") + ROVAK_CURL_SONAME +
                          " (" + (reason != nullptr ? reason : "motiu desconegut") +
                          "): cal el paquet libcurl4 (versió 7.83 o posterior).");
    }
    const bool found = resolve(handle, "curl_global_init", library.global_init) &&
                       resolve(handle, "curl_easy_init", library.easy_init) &&
                       resolve(handle, "curl_easy_cleanup", library.easy_cleanup) &&
                       resolve(handle, "curl_easy_reset", library.easy_reset) &&
                       resolve(handle, "curl_easy_setopt", library.easy_setopt) &&
                       resolve(handle, "curl_easy_getinfo", library.easy_getinfo) &&
                       resolve(handle, "curl_easy_perform", library.easy_perform) &&
                       resolve(handle, "curl_easy_strerror", library.easy_strerror) &&
                       resolve(handle, "curl_easy_header", library.easy_header) &&
                       resolve(handle, "curl_slist_append", library.slist_append) &&
                       resolve(handle, "curl_slist_free_all", library.slist_free_all);
    if (!found)
        return make_error(std::string("La biblioteca HTTP ") + ROVAK_CURL_SONAME +
                          " és massa antiga: cal el paquet libcurl4 (versió 7.83 o posterior).");
    if (library.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return make_error(std::string("No s'ha pogut iniciar la biblioteca HTTP ") + ROVAK_CURL_SONAME + ".");
    return &library;
}

}  // namespace

Result<const CurlLibrary*> curl_library() {
    // Never destroyed: a detached worker may still make a request while the process exits.
    static const Result<const CurlLibrary*>& loaded = *new Result<const CurlLibrary*>(load());
    return loaded;
}

std::thread start_loading_curl_library() {
    try {
        return std::thread([] { (void)curl_library(); });
    } catch (const std::system_error&) {
        return {};
    }
}

}  // namespace rovak
