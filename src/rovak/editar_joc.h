#pragma once

#include <string>

#include "base/result.h"

namespace rovak {

class Rovak;

// What an edit of a game came to: whether the configuration file changed, and
// the text for the user (what changed, or why nothing did).
struct EdicioJoc {
    bool feta = false;
    std::string text;
};

// Gives the enabled game that the configuration file lists as `nom` with the
// folder `path` the name `nou_nom` and the folder `nou_path`, in place: the
// entry keeps its position and no second entry appears. Refused, with the file
// untouched, when that entry is no longer there, when the new name is empty or
// already names another entry, when the new folder does not exist or is already
// another entry's folder (spelt another way too). Once the name or the folder
// changes, the entry's known saves are dropped: they were agreed with another
// folder or under another name on the server, and the next synchronisation,
// starting from nothing known, copies each side's saves to the other and keeps
// both versions where they differ, deleting nothing. The error is a failure to
// read or write the configuration file. `recursiu` is whether the game includes its
// subfolders from now on; changing only that keeps the known saves.
Result<EdicioJoc> editar_joc(Rovak& rovak, const std::string& nom, const std::string& path,
                             const std::string& nou_nom, const std::string& nou_path, bool recursiu = false);

}  // namespace rovak
