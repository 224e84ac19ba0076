/*
 * Turns a failed client build into report text and an empty optional, so callers need no error
 * handling of their own.
 */
#include "rk_gui/client.h"

#include <utility>

#include "rk_gui/progress.h"

namespace rovak::gui {

std::optional<Rovak> client_or_report(const std::optional<std::string>& config_path, std::string& activitat) {
    auto rovak = Rovak::default_(config_path, registre_consola());
    if (!rovak) {
        activitat = rovak.error().text_complet();
        return std::nullopt;
    }
    // Success leaves `activitat` as the caller passed it.
    return std::move(rovak).value();
}

}  // namespace rovak::gui
