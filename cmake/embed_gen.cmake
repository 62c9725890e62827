# Script mode: writes a C++ table of the files named in LIST (paths relative to ROOT).
file(READ ${LIST} files)
set(body "")
set(table "")
set(i 0)
foreach(f IN LISTS files)
  file(READ ${ROOT}/${f} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "alignas(16) const char f${i}[] = {${bytes}'\\0'};\n")
  string(APPEND table "  {\"${f}\", std::string_view(f${i}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Generated at build time from the web and extension folders.\n"
  "#include \"base/embedded.hpp\"\n\nnamespace qx::embedded::detail {\nnamespace {\n${body}}\n"
  "const EmbeddedFile kFiles[] = {\n${table}  {{}, {}}\n};\n"
  "const std::size_t kFileCount = ${i};\n}\n")
file(RENAME ${OUT}.tmp ${OUT})
