/* Preloaded into the client by the crash tests: an fsync() of the folder named
   in KILL_AT_FOLDER_FSYNC kills the process instead (the Nth such call, with N
   in KILL_AT_FOLDER_FSYNC_CALL, the first without it), leaving exactly what a
   crash leaves after files were written there and before their names were
   made durable. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int is_folder_to_kill_at(int fd) {
    const char* folder = getenv("KILL_AT_FOLDER_FSYNC");
    if (folder == NULL) return 0;
    char link[64];
    char target[PATH_MAX];
    char wanted[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0 || realpath(folder, wanted) == NULL) return 0;
    target[n] = '\0';
    return strcmp(target, wanted) == 0;
}

int fsync(int fd) {
    static int calls = 0;
    if (is_folder_to_kill_at(fd)) {
        const char* at = getenv("KILL_AT_FOLDER_FSYNC_CALL");
        if (++calls == (at != NULL ? atoi(at) : 1)) raise(SIGKILL);
    }
    int (*real_fsync)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    return real_fsync(fd);
}
