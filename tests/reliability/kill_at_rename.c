/* Preloaded into the client by the crash tests: the Nth call of rename()
   (the step that puts a fully written temporary file in place) kills the
   process instead, leaving exactly what a crash at that moment leaves. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

int rename(const char* from, const char* to) {
    static int calls = 0;
    const char* at = getenv("KILL_AT_RENAME");
    if (at != NULL && ++calls == atoi(at)) raise(SIGKILL);
    int (*real_rename)(const char*, const char*) =
        (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    return real_rename(from, to);
}
