/*
 * Prints whole lines: text and newline are joined first, then written and flushed under one mutex
 * that covers both streams.
 */
#include "rk_gui/progress.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace rovak::gui {

namespace {

std::mutex& output_mutex() {
    // Created on first use, so a line printed during static initialisation already finds it.
    static std::mutex mutex;
    return mutex;
}

void write_line(std::FILE* stream, std::string_view line) {
    std::string text(line);
    text += '\n';
    std::lock_guard lock(output_mutex());
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

void print_line(std::string_view line) {
    write_line(stdout, line);
}

void print_error_line(std::string_view line) {
    write_line(stderr, line);
}

Registre registre_consola() {
    return {print_line, print_error_line};
}

}  // namespace rovak::gui
