# Compiles every file under the given folders into a static library. The program reads them back
# by their path relative to the source root ("web/i18n/en.json"). Adding, removing or editing a file
# regenerates the table at the next build.
function(qx_embed_tree target root)
  set(files)
  foreach(dir IN LISTS ARGN)
    # Globbed even while the folder is missing, so creating it later is noticed too.
    file(GLOB_RECURSE found CONFIGURE_DEPENDS RELATIVE ${root} ${root}/${dir}/*)
    list(APPEND files ${found})
  endforeach()
  list(SORT files)
  set(abs)
  foreach(f IN LISTS files)
    list(APPEND abs ${root}/${f})
  endforeach()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_data.cpp)
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_files.txt)
  file(WRITE ${list_file}.in "${files}")
  configure_file(${list_file}.in ${list_file} COPYONLY)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DROOT=${root} -DLIST=${list_file} -DOUT=${out}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_gen.cmake
    DEPENDS ${abs} ${list_file} ${CMAKE_SOURCE_DIR}/cmake/embed_gen.cmake
    COMMENT "Embedding ${target}"
    VERBATIM)
  add_library(${target} STATIC ${out} ${CMAKE_SOURCE_DIR}/src/base/embedded.cpp)
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
endfunction()
