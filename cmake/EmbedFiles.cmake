# Writes a C++ source that holds files of the source tree as byte arrays, looked up by name:
#   cmake -DOUTPUT=out.cpp -DHEADER=dir/header.h -DFUNCTION=ns::name -DFILES="a;b" -P EmbedFiles.cmake
# Run at build time, so that an edit of a file rebuilds the program with it; no network, no tools
# beyond CMake itself.
string(REGEX MATCH "^(.*)::([^:]+)$" _ "${FUNCTION}")
set(namespace "${CMAKE_MATCH_1}")
set(function "${CMAKE_MATCH_2}")
set(arrays "")
set(lookups "")
set(index 0)
foreach(file IN LISTS FILES)
  get_filename_component(name "${file}" NAME)
  file(READ "${file}" bytes HEX)
  string(LENGTH "${bytes}" hex_length)
  math(EXPR length "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
  string(APPEND arrays "constexpr unsigned char file_${index}[${length} + 1] = {${bytes}0};\n")
  string(APPEND lookups
    "    if (name == \"${name}\") return std::string_view(reinterpret_cast<const char*>(file_${index}), ${length});\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp"
"// Made by the build from the files it names; edit those instead.
#include \"${HEADER}\"

namespace ${namespace} {
namespace {
${arrays}}  // namespace

std::optional<std::string_view> ${function}(std::string_view name) {
${lookups}    return std::nullopt;
}

}  // namespace ${namespace}
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
