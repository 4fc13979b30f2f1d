# Warnings, sanitizers and the helpers every module uses to declare libraries and tests.
# C and C++ only: windres, the Windows resource compiler, takes no such options.
add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-Wall> $<$<COMPILE_LANGUAGE:C,CXX>:-Wextra>)

if(LUMIVANE_SANITIZE AND LUMIVANE_TSAN)
  message(FATAL_ERROR "LUMIVANE_SANITIZE and LUMIVANE_TSAN cannot be combined")
endif()
if(LUMIVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(LUMIVANE_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  # g++ warns that Asio's atomic_thread_fence is invisible to ThreadSanitizer; Asio orders its
  # handlers through mutexes as well, which ThreadSanitizer does see.
  add_compile_options($<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  add_link_options(-fsanitize=thread)
endif()
if(LUMIVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "LUMIVANE_FUZZ needs clang (CXX=clang++)")
  endif()
  # Every library is instrumented for coverage; only the fuzz targets link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# lumivane_test(NAME <name> SOURCES <files...> LIBS <libs...> [LABEL unit|integration|e2e [threads]])
# Adds a GoogleTest executable and registers it with ctest under the given labels (unit by
# default). Tests of threaded code also carry `threads`: CI runs those under ThreadSanitizer.
function(lumivane_test)
  if(NOT LUMIVANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME" "LABEL;SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  # One ctest entry per executable: labels and environment apply to it as a whole, and its own
  # output names the failing case.
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_color=no)
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABEL}")
endfunction()

# lumivane_test_again(<name> <suffix> ENVIRONMENT <NAME=value...> [ARGS <arguments...>])
# Registers the test <name> (declared above in the same folder, properties set) a second time as
# <name>_<suffix>, with the same labels (but `threads`), time limit and environment plus the given entries: the
# same suite on another sound server or display, chosen by its fixtures, instead of a copy. ARGS
# go to the program (a --gtest_filter, say).
function(lumivane_test_again NAME SUFFIX)
  if(NOT LUMIVANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "ENVIRONMENT;ARGS" ${ARGN})
  add_test(NAME ${NAME}_${SUFFIX} COMMAND ${NAME} --gtest_color=no ${T_ARGS})
  foreach(property LABELS TIMEOUT ENVIRONMENT)
    get_test_property(${NAME} ${property} value)
    # The first run is the one ThreadSanitizer checks; the second tests the other platform, and
    # would only add its time to that build.
    if(property STREQUAL "LABELS" AND value)
      list(REMOVE_ITEM value threads)
    endif()
    if(property STREQUAL "ENVIRONMENT")
      if(value)
        list(APPEND value ${T_ENVIRONMENT})
      else()
        set(value ${T_ENVIRONMENT})
      endif()
    endif()
    if(value)
      set_tests_properties(${NAME}_${SUFFIX} PROPERTIES ${property} "${value}")
    endif()
  endforeach()
endfunction()

# lumivane_fuzz(<name> <source> <libs...>)
# A libFuzzer target for one decoder of outside input, declared beside the decoder. Built only with
# -DLUMIVANE_FUZZ=ON (clang); the binaries land in <build>/fuzz where scripts/fuzz.sh finds them, and
# fuzz/corpus/<name>/ holds their seeds. `fuzz_all` builds every target and only what they need.
function(lumivane_fuzz NAME SOURCE)
  if(NOT LUMIVANE_FUZZ)
    return()
  endif()
  if(NOT TARGET fuzz_all)
    add_custom_target(fuzz_all)
  endif()
  add_executable(${NAME} ${SOURCE})
  target_link_libraries(${NAME} PRIVATE ${ARGN})
  target_link_options(${NAME} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz_all ${NAME})
  set_target_properties(${NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endfunction()
