/* Preloaded into the client: the first rename that takes the file GAME_WRITES_TO out of its
   name (replacing it, exchanging it or moving it aside) first writes GAME_WRITES into that file
   in place, as a game saving at that very moment would. With GAME_THEN_FILE_LIMIT set, no file
   of the process may grow past that many bytes from then on, as on a disk that has just filled.
   With GAME_WRITES_LATER set, the game only opens the file at that moment, and writes through
   that descriptor at the next rename of any file, as a game whose save takes a while would. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

static int held = -1;

static void game_writes_later(void) {
    const char* content = getenv("GAME_WRITES");
    if (held < 0 || content == NULL) return;
    if (ftruncate(held, 0) != 0 || pwrite(held, content, strlen(content), 0) < 0) perror("game write");
    close(held);
    held = -1;
}

static void game_writes(const char* from, const char* to) {
    static int done = 0;
    game_writes_later();
    const char* path = getenv("GAME_WRITES_TO");
    const char* content = getenv("GAME_WRITES");
    if (done || path == NULL || content == NULL) return;
    if (strcmp(from, path) != 0 && strcmp(to, path) != 0) return;
    done = 1;
    if (getenv("GAME_WRITES_LATER") != NULL) {
        held = open(path, O_WRONLY);
        return;
    }
    int fd = open(path, O_WRONLY | O_TRUNC);
    if (fd < 0) return;
    if (write(fd, content, strlen(content)) < 0) perror("game write");
    close(fd);
    const char* limit = getenv("GAME_THEN_FILE_LIMIT");
    if (limit != NULL) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl;
        getrlimit(RLIMIT_FSIZE, &rl);
        rl.rlim_cur = (rlim_t)atol(limit);
        setrlimit(RLIMIT_FSIZE, &rl);
    }
}

int rename(const char* from, const char* to) {
    game_writes(from, to);
    int (*real)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    return real(from, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    game_writes(from, to);
    int (*real)(int, const char*, int, const char*, unsigned) =
        (int (*)(int, const char*, int, const char*, unsigned))dlsym(RTLD_NEXT, "renameat2");
    return real(from_dir, from, to_dir, to, flags);
}
