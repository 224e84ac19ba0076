#include "base/hash.h"
#include "cli/cli.h"

int main(int argc, char** argv) {
    // The window may close with requests to the server still running on threads of its own.
    rovak::keep_crypto_state_until_exit();
    return rovak::cli::run(argc, argv);
}
