#include "base/hash.h"
#include "rk_gui/rk_gui.h"

// The desktop window's own program. `rovak -g` replaces itself with it, so the
// graphics and desktop libraries are loaded only by a process that opens the
// window. The command line has read and checked the arguments already: the
// window takes none of its own.
int main() {
    // The window may close with requests to the server still running on threads of its own.
    rovak::keep_crypto_state_until_exit();
    // The toolkit has already said why on standard error.
    return rovak::gui::start_rk_gui(std::nullopt) ? 0 : 1;
}
