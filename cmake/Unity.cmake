# Unity builds: each target's files compiled as one translation unit per batch,
# so the Asio, JSON and GoogleTest templates every file instantiates are
# compiled once a batch, not once a file (a cold sanitizer build took 38% less
# CPU). The test command turns it on; a developer's build keeps one unit per
# file, which rebuilds less after an edit and catches a missing include.
#
# CMake's own unity build writes the files' absolute paths into the generated
# sources, which ccache hashes as they stand, so a clone in another folder
# (as CI makes) would miss the cache on every batch. These batches include
# their files by paths relative to the batch itself.
option(TW_UNITY "Compile each target's files in batches, as one translation unit each" OFF)
set(TW_UNITY_BATCH 16 CACHE STRING "Files per unity batch")

# tw_unity(target): replaces the target's C++ files by batches including them,
# once its folder's CMakeLists has run (it may still give a file flags or
# macros of its own, and such files stay apart).
function(tw_unity target)
  if(TW_UNITY)
    # A deferred call reads its arguments when it runs: pass the name as text.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _tw_unity_batches [[${target}]])")
  endif()
endfunction()

function(_tw_unity_batches target)
  get_target_property(sources ${target} SOURCES)
  set(kept "")
  set(batched "")
  foreach(source IN LISTS sources)
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_source_file_property(definitions ${source} COMPILE_DEFINITIONS)
    get_source_file_property(options ${source} COMPILE_OPTIONS)
    if(path MATCHES "\\.cpp$" AND NOT definitions AND NOT options)
      list(APPEND batched ${path})
    else()
      list(APPEND kept ${source})
    endif()
  endforeach()
  list(LENGTH batched count)
  if(count LESS 2)
    return()
  endif()
  set(index 0)
  set(batch 0)
  set(text "")
  foreach(path IN LISTS batched)
    file(RELATIVE_PATH relative ${CMAKE_CURRENT_BINARY_DIR} ${path})
    string(APPEND text "#include \"${relative}\"\n")
    math(EXPR index "${index} + 1")
    math(EXPR full "${index} % ${TW_UNITY_BATCH}")
    if(full EQUAL 0 OR index EQUAL count)
      set(unity ${CMAKE_CURRENT_BINARY_DIR}/${target}_unity_${batch}.cpp)
      # Rewritten only when it changes, so a re-configure rebuilds nothing.
      file(WRITE ${unity}.new "${text}")
      file(COPY_FILE ${unity}.new ${unity} ONLY_IF_DIFFERENT)
      file(REMOVE ${unity}.new)
      list(APPEND kept ${unity})
      math(EXPR batch "${batch} + 1")
      set(text "")
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept})
endfunction()
