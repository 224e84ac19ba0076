/*
 * Lays out the versions of saves as text for the user. Versions are grouped through pointers into
 * the caller's list, so none is copied; the map sorts the groups by name, and within a group the
 * order of the input is kept.
 */
#include "rovak/versions.h"

#include <ctime>
#include <map>

#include "base/text.h"

namespace rovak {

std::string data_i_hora(std::int64_t temps_s) {
    const std::time_t temps = static_cast<std::time_t>(temps_s);
    std::tm local{};
    // Null means the year does not fit in a tm.
    if (::localtime_r(&temps, &local) == nullptr) return "?";
    char text[32];
    // The usual result, such as "2026-12-15 09:30:12", takes 19 characters and a terminator.
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) return "?";
    return text;
}

const char* text_on(OnEsDesa on) {
    switch (on) {
        case OnEsDesa::Local:
            return tr("local");
        case OnEsDesa::Servidor:
            return tr("servidor");
    }
    return tr("local");
}

std::string format_versions(const std::vector<VersioPartida>& versions) {
    std::map<std::string, std::vector<const VersioPartida*>> per_partida;
    for (const VersioPartida& versio : versions) per_partida[versio.nom].push_back(&versio);
    std::string out;
    for (const auto& [nom, llista] : per_partida) {
        out += "* " + nom + ":\n";
        for (const VersioPartida* versio : llista) {
            out += "    " + versio->id() + "  " + data_i_hora(versio->temps_s) + "  " +
                   std::to_string(versio->mida) + " B  " + text_on(versio->on) + "\n";
        }
    }
    return out;
}

}  // namespace rovak
