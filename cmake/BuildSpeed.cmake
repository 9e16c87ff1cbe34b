# What makes a build of this tree take minutes instead of tens of minutes.
#
# Compiler cache: with PORTAL_CCACHE (on) and ccache installed, every compile
# goes through it. Paths under the source tree are hashed relative to it and
# the working directory is left out, so a second clone (CI's fresh one) hits
# the objects of the first. The cache lives where ccache keeps it by default
# (~/.cache/ccache, or CCACHE_DIR), outside the clone.
#
# Unity batches: with PORTAL_UNITY (on) the layers' sources are compiled a
# few at a time in one translation unit each (portal_unity below): the
# library headers are parsed once per batch instead of once per file, and the
# coroutine and Asio instantiations the files share are generated once.
#
# Precompiled headers: the tests' common header and GoogleTest, once for all
# test programs, with GCC (tests/CMakeLists.txt).
#
# Linker: lld where it is installed (several times faster on these
# debug-info-heavy programs than the default linker).

if(PORTAL_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(PORTAL_CCACHE_PROGRAM ccache)
  if(PORTAL_CCACHE_PROGRAM)
    # Precompiled headers need the two sloppiness settings (ccache's manual).
    set(CMAKE_CXX_COMPILER_LAUNCHER
        env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1
            CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
            ${PORTAL_CCACHE_PROGRAM})
    message(STATUS "Compiling through ${PORTAL_CCACHE_PROGRAM}")
  endif()
endif()

find_program(PORTAL_LLD ld.lld)
if(PORTAL_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# portal_unity(TARGET BATCH): compile TARGET's sources in batches of BATCH.
# The batch files are written here rather than by CMake's UNITY_BUILD, whose
# files include each source by its absolute path: these include them by their
# path under the source tree, found through the target's include folders (a
# layer's folder of links, the tests' root), so the same batch compiled in
# another clone is the same input and the compiler cache hits.
# GCC warns that a coroutine's frame "has a field whose type uses the
# anonymous namespace" whenever the coroutine's file is included by another
# (here the batch file): a false alarm for batches, silenced in them only.
function(portal_unity target batch)
  if(NOT PORTAL_UNITY)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  set(batched)
  set(lines)
  set(count 0)
  set(index 0)
  foreach(source IN LISTS sources)
    get_filename_component(absolute ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${absolute})
    string(FIND "${absolute}" "${CMAKE_BINARY_DIR}/" in_build)
    if(NOT source MATCHES "\\.cpp$" OR relative MATCHES "^\\.\\." OR in_build EQUAL 0)
      continue()  # generated or not ours: compiled alone
    endif()
    list(APPEND batched ${absolute})
    string(APPEND lines "#include \"${relative}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL batch)
      portal_unity_write(${target} ${index} "${lines}")
      math(EXPR index "${index} + 1")
      set(lines)
      set(count 0)
    endif()
  endforeach()
  if(count GREATER 0)
    portal_unity_write(${target} ${index} "${lines}")
  endif()
  set_source_files_properties(${batched} PROPERTIES HEADER_FILE_ONLY ON)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# One batch file, rewritten only when its list changes (no needless rebuild).
function(portal_unity_write target index lines)
  set(file ${CMAKE_BINARY_DIR}/unity/${target}_${index}.cpp)
  file(CONFIGURE OUTPUT ${file} CONTENT "// A batch of ${target}'s sources, written by the build.\n${lines}" @ONLY)
  target_sources(${target} PRIVATE ${file})
endfunction()
