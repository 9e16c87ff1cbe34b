# Writes a C++ source that holds the bytes of files, run by portal_embed_files
# (EmbedFiles.cmake) at build time:
#   cmake -DOUTPUT=<file.cpp> -DHEADER=<include> -DNAMESPACE=<ns> -DBASE_DIR=<dir>
#         -DFILES=<name|name|...> -P embed_files.cmake
#
# Each file becomes one string literal of \xNN escapes, cut into lines of 64
# bytes; the table `EmbeddedFiles()` lists them by name in the given order.
cmake_minimum_required(VERSION 3.25)

foreach(var OUTPUT HEADER NAMESPACE BASE_DIR FILES)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_files.cmake: ${var} is not set")
  endif()
endforeach()
string(REPLACE "|" ";" names "${FILES}")

set(tmp "${OUTPUT}.tmp")
file(WRITE "${tmp}" "// Generated at build time from ${BASE_DIR}; do not edit.\n#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\nnamespace {\n\n")

# 64 bytes (128 hex digits) to a line.
string(REPEAT "[0-9a-f]" 128 line_pattern)
set(index 0)
set(table "")
foreach(name IN LISTS names)
  set(path "${BASE_DIR}/${name}")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "embed_files.cmake: ${path} does not exist (run scripts/setup)")
  endif()
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "(${line_pattern})" "\\1\n" lines "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${lines}")
  string(REPLACE "\n" "\"\n\"" escaped "${escaped}")
  file(APPEND "${tmp}" "// ${name}: ${size} bytes\nconstexpr char kFile${index}[] =\n\"${escaped}\";\n\n")
  string(APPEND table "    {\"${name}\", std::string_view(kFile${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(APPEND "${tmp}" "constexpr EmbeddedFile kFiles[] = {\n${table}};\n\n}  // namespace\n\nstd::span<const EmbeddedFile> EmbeddedFiles() { return kFiles; }\n\n}  // namespace ${NAMESPACE}\n")
file(RENAME "${tmp}" "${OUTPUT}")
