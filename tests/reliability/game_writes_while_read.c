/* Preloaded into the client: every whole read of the file GAME_WRITES_TO (an open file that is
   fstat()ed, read, and fstat()ed again) meets a game saving into it in place. Half of the next
   version is written before the read and the rest after it, so what the read gets is half new,
   half old. Version K is GAME_SAVE_SIZE + K bytes of the letter 'A' + K; the file starts at
   version 0 and the game writes 1, 2, ... */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int is_the_save(int fd) {
    const char* path = getenv("GAME_WRITES_TO");
    if (path == NULL) return 0;
    char link[64];
    char target[PATH_MAX];
    char wanted[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0 || realpath(path, wanted) == NULL) return 0;
    target[n] = '\0';
    return strcmp(target, wanted) == 0;
}

/* Writes bytes [from, to) of version `k` into the save, in place. */
static void game_writes(int k, long from, long to) {
    int fd = open(getenv("GAME_WRITES_TO"), O_WRONLY);
    if (fd < 0) return;
    for (long at = from; at < to; ++at) {
        char c = (char)('A' + k);
        if (pwrite(fd, &c, 1, at) != 1) perror("game write");
    }
    close(fd);
}

static void before_stat(int fd) {
    static int version = 0;
    static int half_written = 0;
    if (!is_the_save(fd)) return;
    const long size = atol(getenv("GAME_SAVE_SIZE")) + version + 1;
    if (!half_written) {
        game_writes(version + 1, 0, size / 2);
    } else {
        game_writes(version + 1, size / 2, size);
        ++version;
    }
    half_written = !half_written;
}

int fstat(int fd, struct stat* st) {
    before_stat(fd);
    int (*real)(int, struct stat*) = (int (*)(int, struct stat*))dlsym(RTLD_NEXT, "fstat");
    return real(fd, st);
}

int fstat64(int fd, struct stat64* st) {
    before_stat(fd);
    int (*real)(int, struct stat64*) = (int (*)(int, struct stat64*))dlsym(RTLD_NEXT, "fstat64");
    return real(fd, st);
}
