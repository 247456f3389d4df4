# Precompiled headers: most of a translation unit's parse is the standard
# library, {fmt}, nlohmann::json and Asio's coroutine headers, the same in every
# file. One header is precompiled per build for the libraries and benchmarks
# and one for the test suites (the same plus GoogleTest); every target that
# links the runtime reuses it. Only third-party and standard headers go in, so
# a library still sees no header of ours it does not name. Code must still
# include what it uses: a build with TW_PCH=OFF compiles the same files
# without it. (Parsing is a third or less of a heavy file's time, the rest
# being template instantiation and code generation; the saving measured was
# about 10 to 15% per file.)
#
# The precompiled header is only used where a file's flags and macros match the
# ones it was built with, which is why the Asio configuration macros are set
# for the whole build (Dependencies.cmake) rather than per target. Macros a
# target adds for itself are fine as long as no precompiled header reads them.
#
# Off by default with clang (the fuzz build): CMake hands clang the header's
# absolute path inside -Xclang arguments, which ccache does not make relative,
# so a clone in another folder would miss the cache on every file.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(pch_default ON)
else()
  set(pch_default OFF)
endif()
option(TW_PCH "Precompile the standard, Asio, fmt, JSON and GoogleTest headers" ${pch_default})

set(TW_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <expected> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <span> <string> <string_view>
  <system_error> <thread> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/io_context.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>)

# tw_pch_reuse(target pch_target): the target is to compile with pch_target's
# header (applied by tw_pch_apply once every target is known).
function(tw_pch_reuse target pch_target)
  set_property(GLOBAL APPEND PROPERTY TW_PCH_USERS "${target}:${pch_target}")
endfunction()

# Whether target links tw_runtime, directly or through the libraries it links.
function(_tw_pch_links_runtime target out)
  get_property(seen GLOBAL PROPERTY _TW_PCH_SEEN_${target} SET)
  if(seen)
    get_property(answer GLOBAL PROPERTY _TW_PCH_SEEN_${target})
    set(${out} ${answer} PARENT_SCOPE)
    return()
  endif()
  set_property(GLOBAL PROPERTY _TW_PCH_SEEN_${target} OFF)
  set(answer OFF)
  if(target STREQUAL "tw_runtime")
    set(answer ON)
  else()
    get_target_property(type ${target} TYPE)
    set(deps "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${target} LINK_LIBRARIES)
    endif()
    get_target_property(interface_deps ${target} INTERFACE_LINK_LIBRARIES)
    foreach(dep IN LISTS deps interface_deps)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" dep "${dep}")
      if(TARGET ${dep})
        get_target_property(imported ${dep} IMPORTED)
        if(NOT imported)
          _tw_pch_links_runtime(${dep} dep_answer)
          if(dep_answer)
            set(answer ON)
            break()
          endif()
        endif()
      endif()
    endforeach()
  endif()
  set_property(GLOBAL PROPERTY _TW_PCH_SEEN_${target} ${answer})
  set(${out} ${answer} PARENT_SCOPE)
endfunction()

# Asio's headers define objects that call into the runtime library's compiled
# Asio (asio_impl.cpp), so only targets that link the runtime may have them
# included; the libraries below it and their suites compile without a
# precompiled header (they are few and light).
function(tw_pch_apply)
  if(NOT TW_PCH)
    return()
  endif()
  get_property(users GLOBAL PROPERTY TW_PCH_USERS)
  foreach(user IN LISTS users)
    string(REPLACE ":" ";" user "${user}")
    list(GET user 0 target)
    list(GET user 1 pch_target)
    if(NOT TARGET ${pch_target})
      continue()
    endif()
    _tw_pch_links_runtime(${target} links_runtime)
    if(links_runtime)
      target_precompile_headers(${target} REUSE_FROM ${pch_target})
      # The usage requirements the header was built with (fmt's and
      # GoogleTest's macros among them), so that it stays valid here.
      target_link_libraries(${target} PRIVATE ${pch_target}_usage)
    endif()
  endforeach()
endfunction()

if(TW_PCH)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Lets ccache's preprocessor mode see which precompiled header a file used.
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
    set(pch_build_options "")
  else()
    # Without it clang records the headers' modification times in the
    # precompiled header and rejects one ccache restored in another checkout.
    set(pch_build_options -Xclang -fno-pch-timestamp)
  endif()
  add_library(tw_pch_lib_usage INTERFACE)
  target_link_libraries(tw_pch_lib_usage INTERFACE Boost::headers fmt::fmt nlohmann_json::nlohmann_json)
  # Some libraries' flags bring -pthread (RE2's); its _REENTRANT must match.
  target_compile_options(tw_pch_lib_usage INTERFACE -pthread)
  add_library(tw_pch_lib OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch/empty.cpp)
  target_link_libraries(tw_pch_lib PRIVATE tw_pch_lib_usage)
  target_compile_options(tw_pch_lib PRIVATE ${pch_build_options})
  target_precompile_headers(tw_pch_lib PRIVATE ${TW_PCH_HEADERS})
  if(TW_BUILD_TESTS)
    add_library(tw_pch_test_usage INTERFACE)
    target_link_libraries(tw_pch_test_usage INTERFACE tw_pch_lib_usage GTest::gtest)
    add_library(tw_pch_test OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch/empty.cpp)
    target_link_libraries(tw_pch_test PRIVATE tw_pch_test_usage)
    target_compile_options(tw_pch_test PRIVATE ${pch_build_options})
    target_precompile_headers(tw_pch_test PRIVATE ${TW_PCH_HEADERS} <gtest/gtest.h>)
  endif()
endif()
