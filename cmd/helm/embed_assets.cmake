# Writes OUT, a C++ source that holds the bytes of every file in FILES, for
# kv::helm's asset table. Run with cmake -P.
set(body "")
set(table "")
set(index 0)
foreach(file IN LISTS FILES)
  get_filename_component(name ${file} NAME)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char kFile${index}[] = {${bytes}0x00};\n")
  string(APPEND table "    {\"${name}\", kFile${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUT}.tmp
"// Generated from cmd/helm/assets at build time.\n"
"#include \"cmd/helm/assets.h\"\n\n"
"namespace kv::helm::internal {\nnamespace {\n${body}}  // namespace\n\n"
"const EmbeddedFile kEmbeddedFiles[] = {\n${table}};\n"
"const std::size_t kEmbeddedFileCount = ${index};\n\n"
"}  // namespace kv::helm::internal\n")
file(RENAME ${OUT}.tmp ${OUT})
