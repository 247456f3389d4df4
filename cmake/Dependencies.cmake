# Boost 1.81 only: Debian also ships 1.74, and mixing the two breaks builds.
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG)
# Asio is compiled once, in the runtime library (asio_impl.cpp), and whoever
# includes it must see it configured the same way: set for the whole build, so
# every file also matches the precompiled headers (Pch.cmake).
add_compile_definitions(
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
if(TW_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(TW_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
