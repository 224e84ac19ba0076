#include "base/hash.h"
#include "base/text.h"
#include "cli/cli.h"

int main(int argc, char** argv) {
    rovak::init_texts(ROVAK_LOCALEDIR_FROM_BINDIR);
    // The window may close with requests to the server still running on threads of its own.
    rovak::keep_crypto_state_until_exit();
    return rovak::cli::run(argc, argv);
}
