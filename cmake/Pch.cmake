# Precompiled headers: most of a translation unit's parse is the standard
# library, {fmt}, nlohmann::json and Asio's coroutine headers, the same in every
# file. One header is precompiled per build for the libraries and benchmarks
# and one for the test suites (the same plus GoogleTest); every target reuses
# it. Only third-party and standard headers go in, so a library still sees no
# header of ours it does not name. Code must still include what it uses: a
# build with TW_PCH=OFF compiles the same files without it.
#
# The precompiled header is only used where a file's flags and macros match the
# ones it was built with, which is why the Asio configuration macros are set
# for the whole build (Dependencies.cmake) rather than per target. Macros a
# target adds for itself are fine as long as no precompiled header reads them.
option(TW_PCH "Precompile the standard, Asio, fmt, JSON and GoogleTest headers" ON)

set(TW_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <expected> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <span> <string> <string_view>
  <system_error> <thread> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/io_context.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>)

# tw_pch_reuse(target pch_target): the target compiles with pch_target's
# header, and with the usage requirements it was built with (fmt's and
# GoogleTest's macros among them), so that the header stays valid for it.
function(tw_pch_reuse target pch_target)
  if(TW_PCH AND TARGET ${pch_target})
    target_precompile_headers(${target} REUSE_FROM ${pch_target})
    target_link_libraries(${target} PRIVATE ${pch_target}_usage)
  endif()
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
