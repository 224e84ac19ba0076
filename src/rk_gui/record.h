#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "rk_gui/rk_gui.h"

namespace rovak::gui {

// The six settings of the window that survive a restart, and when each game last
// synchronised.
struct SavedRecord {
    std::string config_url;
    std::string config_usuari;
    std::string config_contrasenya;
    ConfigTancarAplicacio config_tancar_aplicacio = ConfigTancarAplicacio::BackgroundApp;
    bool config_sincronitzar_al_tancar = false;
    std::uint64_t config_sincronitzar_cada_x_minuts = 0;
    // Optional in the text: records written before it have none.
    std::map<std::string, std::int64_t> darreres_sincronitzacions;

    bool operator==(const SavedRecord&) const = default;
};

SavedRecord saved_record_of(const RkGUI& app);
void apply_saved_record(RkGUI& app, const SavedRecord& record);

// One line: "(config_url:"...",config_usuari:"...",config_contrasenya:"",
// config_tancar_aplicacio:BackgroundApp,config_sincronitzar_al_tancar:false,
// config_sincronitzar_cada_x_minuts:0)", then, when there is any, the games' last
// runs: ",darreres_sincronitzacions:{"Joc":1766050000})". The password is always
// written empty, so it never reaches the store.
std::string write_record(const SavedRecord& record);

// Reads a record in any layout the writer's format allows: blanks and line
// breaks between parts, an optional "RkGUI" in front, fields in any order,
// unknown fields skipped. Absent when a field is missing, repeated or malformed.
std::optional<SavedRecord> read_record(std::string_view text);

// A text value as the record writes it, quotes included.
std::string quote_record_text(std::string_view text);

}  // namespace rovak::gui
