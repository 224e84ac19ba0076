#pragma once

#include <string>

namespace rovak {

// Shows a desktop notification through org.freedesktop.Notifications on the
// session bus, when there is one; otherwise does nothing. Best effort: the
// same words always go to standard error as well, so a failure here loses
// nothing. The body is sent as plain text (markup characters escaped).
void notificar(const std::string& resum, const std::string& cos);

// The body with the characters that notification servers read as markup escaped.
std::string escapar_markup(const std::string& text);

}  // namespace rovak
