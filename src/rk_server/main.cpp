#include <malloc.h>
#include <sys/stat.h>

#include <iostream>
#include <string>
#include <vector>

#include "rk_server/cli.h"

#if defined(__SANITIZE_THREAD__)
// Under ThreadSanitizer only. Debian's HTTP library is built without it, so the sanitizer
// sees the library's memcpy and memcmp but not the inline guard of the function-local regular
// expression it parses each request line with: two workers meeting that expression were now
// and then reported as a race (2 runs in 8 of the rolling-restart test), which the guard
// orders. The server hands connections to its workers through its own locks, so ignoring what
// the library's calls touch hides none of the order this program relies on; the test programs,
// which run the library's own thread pool, keep full sight of it.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libcpp-httplib.so\n";
}
#endif

int main(int argc, char** argv) {
    // The database holds password hashes and everyone's saves: keep every file it makes private.
    umask(077);
    // Every buffer of 128 KiB or more is mapped on its own and given back when freed. The
    // allocator would otherwise raise that bar after each large free, and keep the bodies and
    // answers of earlier requests in its worker threads' heaps: the server's peak would grow
    // with the requests it served instead of staying near the largest save.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // Nor does each worker thread keep a heap of its own, each holding on to the small blocks
    // its last requests freed: two heaps serve the workers, which wait on the network and
    // the disk far more than on each other.
    mallopt(M_ARENA_MAX, 2);
    std::vector<std::string> args(argv, argv + argc);
    auto parsed = rovak::server::parse_command_line(args, std::cout, std::cerr);
    if (!parsed.command) return parsed.exit_code;
    return rovak::server::run_command(*parsed.command, std::cin, std::cout, std::cerr);
}
