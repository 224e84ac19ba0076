#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace rovak {

// Copies the file at `font` into `carpeta` under the name of its content hash,
// durably: the copy is a reflink (FICLONE) where the file system offers one
// and a plain copy otherwise, it is flushed to storage, renamed into place and
// the folder flushed. The hash is taken from the copy itself, so a file that
// changes while it is copied is stored under the hash of what was copied.
// When a copy of that content already exists it is kept and the new one dropped.
struct CopiaDesada {
    std::string hash;
    std::uint64_t mida = 0;
};
Result<CopiaDesada> copiar_per_contingut(const std::string& font, const std::string& carpeta);

}  // namespace rovak
