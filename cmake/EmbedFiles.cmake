# portal_embed_files(<output.cpp>
#                    HEADER <include path of the table's declaration>
#                    NAMESPACE <C++ namespace>
#                    BASE_DIR <folder>
#                    FILES <name>...)
#
# Adds a build step that writes <output.cpp>, a source holding the bytes of
# each named file under BASE_DIR and the function
#   std::span<const EmbeddedFile> <NAMESPACE>::EmbeddedFiles();
# whose entries ({name, data}) follow the order of FILES. The header declares
# `EmbeddedFile` and `EmbeddedFiles`. The source is rewritten whenever one of
# the files changes; nothing is read from BASE_DIR at run time.
set(PORTAL_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_files.cmake)

function(portal_embed_files output)
  cmake_parse_arguments(EMBED "" "HEADER;NAMESPACE;BASE_DIR" "FILES" ${ARGN})
  if(NOT EMBED_HEADER OR NOT EMBED_NAMESPACE OR NOT EMBED_BASE_DIR OR NOT EMBED_FILES)
    message(FATAL_ERROR "portal_embed_files: HEADER, NAMESPACE, BASE_DIR and FILES are required")
  endif()
  set(inputs "")
  foreach(name IN LISTS EMBED_FILES)
    if(NOT EXISTS ${EMBED_BASE_DIR}/${name})
      message(FATAL_ERROR "portal_embed_files: ${EMBED_BASE_DIR}/${name} is missing; run scripts/setup")
    endif()
    list(APPEND inputs ${EMBED_BASE_DIR}/${name})
  endforeach()
  string(REPLACE ";" "|" joined "${EMBED_FILES}")
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${output} -DHEADER=${EMBED_HEADER} -DNAMESPACE=${EMBED_NAMESPACE}
            -DBASE_DIR=${EMBED_BASE_DIR} -DFILES=${joined} -P ${PORTAL_EMBED_SCRIPT}
    DEPENDS ${inputs} ${PORTAL_EMBED_SCRIPT}
    COMMENT "Embedding ${joined}"
    VERBATIM)
endfunction()
