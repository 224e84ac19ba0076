#include "cli/cli.h"

int main(int argc, char** argv) {
    return rovak::cli::run(argc, argv);
}
