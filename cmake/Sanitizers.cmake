# Sanitizer and fuzzing builds.
#
# PORTAL_SANITIZE: a -fsanitize= list for every translation unit and link,
# e.g. "address,undefined" or "thread"; with GCC or clang. Every report ends
# the program (no recovery), so a test that triggers one fails.
#
# PORTAL_FUZZ (clang only): every translation unit gets libFuzzer's coverage
# instrumentation (fuzzer-no-link), and tests/fuzz adds one libFuzzer program
# per target. Combined with PORTAL_SANITIZE=address,undefined one build serves
# both the sanitized test suite and the fuzzers.

if(PORTAL_SANITIZE)
  add_compile_options(-fsanitize=${PORTAL_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${PORTAL_SANITIZE})
  if(NOT PORTAL_SANITIZE MATCHES "thread")
    add_compile_options(-fno-sanitize-recover=all)
  endif()
  # clang 14 cannot emit the function-type check for coroutine frames
  # ("Cannot represent a difference across sections", LLVM issue 49689).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND PORTAL_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize=function)
  endif()
  # tcmalloc would replace the sanitizers' allocator.
  set(PORTAL_TCMALLOC OFF)
  # Asio keeps freed coroutine frames and handler blocks for reuse, so a
  # frame used after its end would land in another live one unseen: every
  # frame and block goes back to the allocator the sanitizer watches.
  if(PORTAL_SANITIZE MATCHES "address")
    add_compile_definitions(BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING BOOST_ASIO_DISABLE_SMALL_BLOCK_RECYCLING)
  endif()
endif()

if(PORTAL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "PORTAL_FUZZ needs clang (e.g. -DCMAKE_CXX_COMPILER=clang++-14)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  set(PORTAL_TCMALLOC OFF)
endif()
