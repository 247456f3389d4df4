option(TW_BUILD_TESTS "Build the test suites" ON)
option(TW_BUILD_BENCH "Build the benchmarks" ON)
option(TW_FUZZ "Build the libFuzzer targets (clang only)" OFF)
set(TW_SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined or thread")
set(TW_DEBUG_INFO "lines" CACHE STRING
    "Debug information of Debug and RelWithDebInfo builds: lines (-g1) or full (-g)")
set_property(CACHE TW_DEBUG_INFO PROPERTY STRINGS lines full)

# Line tables are all a sanitizer report or a crash's stack needs. Full debug
# information triples the size of the objects (a sanitizer build took 5 GB)
# and lengthens every compile and link; ask for it when stepping in a debugger.
if(TW_DEBUG_INFO STREQUAL "lines")
  foreach(lang C CXX)
    foreach(config DEBUG RELWITHDEBINFO)
      string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_${lang}_FLAGS_${config} "${CMAKE_${lang}_FLAGS_${config}}")
    endforeach()
  endforeach()
elseif(NOT TW_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "TW_DEBUG_INFO must be lines or full, not '${TW_DEBUG_INFO}'")
endif()

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Paths are hashed relative to the source root and the working directory is
  # left out, so a fresh clone in another folder (as CI makes) builds from the
  # cache a developer's checkout filled. Nothing compiled may hold an absolute
  # path of the checkout for this to pay (tests find theirs at run time).
  # The sloppiness lets ccache serve files compiled with a precompiled header
  # (Pch.cmake): the header is freshly built in each build folder.
  set(launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
endif()

add_compile_options(-Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports false positives inside coroutine frames and std::variant.
  add_compile_options(-Wno-maybe-uninitialized -Wno-mismatched-new-delete)
endif()

if(TW_SANITIZE)
  add_compile_options(-fsanitize=${TW_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${TW_SANITIZE})
endif()

if(TW_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TW_FUZZ needs clang (CXX=clang++-19)")
  endif()
  # A finding ends the run: with recovery on, UBSan prints and carries on, and
  # the fuzzer would report a clean run.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
