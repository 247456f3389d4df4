# tw_library(name SOURCES ... DEPS ... PRIVATE_DEPS ...): one library per
# subsystem folder. The library's headers are included as "<folder>/x.hpp".
# Each library sees its own folder and the folders of the libraries it names
# (and what they name publicly), nothing else: the include root is a
# directory of its own holding one link to the folder, so a header of a
# library that is not a dependency cannot be found.
function(tw_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  tw_unity(${name})
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(root ${PROJECT_BINARY_DIR}/include/${name})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${folder} SYMBOLIC)
  target_include_directories(${name} PUBLIC ${root})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  tw_pch_reuse(${name} tw_pch_lib)
endfunction()

# tw_test(name SOURCES ... DEPS ... [LABELS ...]): one GoogleTest binary.
# Tests labelled "sanitize" also run in the sanitizer builds; those also
# labelled "single_thread" (code that never meets a second thread) are left
# out of the ThreadSanitizer build, where they could find nothing.
function(tw_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  tw_unity(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Fixtures and helper programs are found through support/paths.hpp, not
  # through paths compiled in, so the compiler cache serves every checkout.
  target_link_libraries(${name} PRIVATE tw_test_files)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  tw_pch_reuse(${name} tw_pch_test)
  if(ARG_LABELS)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "${ARG_LABELS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST)
  endif()
  if("sanitize" IN_LIST ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY TW_SANITIZE_TESTS ${name})
    if(NOT "single_thread" IN_LIST ARG_LABELS)
      set_property(GLOBAL APPEND PROPERTY TW_THREAD_SANITIZE_TESTS ${name})
    endif()
  endif()
endfunction()

# tw_fuzzer(name SOURCES ... DEPS ...): a libFuzzer target, built with TW_FUZZ.
function(tw_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  tw_pch_reuse(${name} tw_pch_lib)
  set_property(GLOBAL APPEND PROPERTY TW_FUZZERS ${name})
endfunction()
