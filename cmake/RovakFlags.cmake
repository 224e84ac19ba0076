# One place for the flags every target of ours gets.
function(rovak_apply_flags target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror=switch)
  if(ROVAK_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-sanitize-recover=all
                                             -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined -fno-sanitize-recover=all)
  endif()
  if(ROVAK_TSAN)
    target_compile_options(${target} PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=thread)
  endif()
endfunction()

# Each layer of src/ is seen by its users as "<folder>/header.h" through an
# include root of its own that holds only that folder (a link to it). A
# library therefore finds the headers of the layers it links and no others:
# an include that goes up the layers fails to build.
function(rovak_layer_root folder out_var)
  set(root ${PROJECT_BINARY_DIR}/src/layers/${folder})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${folder} ${root}/${folder} SYMBOLIC)
  set(${out_var} ${root} PARENT_SCOPE)
endfunction()

# rovak_add_layer(TARGET FOLDER src...) builds one layer's static library.
function(rovak_add_layer target folder)
  add_library(${target} STATIC ${ARGN})
  rovak_layer_root(${folder} root)
  target_include_directories(${target} PUBLIC ${root})
  rovak_apply_flags(${target})
endfunction()
