#include <sys/stat.h>

#include <iostream>
#include <string>
#include <vector>

#include "rk_server/cli.h"

int main(int argc, char** argv) {
    // The database holds password hashes and everyone's saves: keep every file it makes private.
    umask(077);
    std::vector<std::string> args(argv, argv + argc);
    auto parsed = rovak::server::parse_command_line(args, std::cout, std::cerr);
    if (!parsed.command) return parsed.exit_code;
    return rovak::server::run_command(*parsed.command, std::cin, std::cout, std::cerr);
}
