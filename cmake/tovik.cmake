# Helpers that give every package the same shape.
#   tovik_library(NAME name SOURCES ... [DEPS ...])       library `tovik_<name>`, alias tovik::<name>
#   tovik_test(NAME name SOURCES ... [DEPS ...] [LABELS ...] [LOCKS ...])  GoogleTest executable,
#       discovered by ctest; tests holding one of the same LOCKS never run at once
#   tovik_fuzz(NAME name SOURCES ... [DEPS ...] [CORPUS dir])  libFuzzer target; without TOVIK_FUZZ a
#       plain driver that replays the corpus, so the target always compiles and its seeds always run
#   tovik_benchmark(NAME name SOURCES ... [DEPS ...])      kept benchmark, never run by ctest

function(tovik_library)
  cmake_parse_arguments(T "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(tovik_${T_NAME} ${T_SOURCES})
  add_library(tovik::${T_NAME} ALIAS tovik_${T_NAME})
  target_include_directories(tovik_${T_NAME} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(tovik_${T_NAME} PUBLIC ${T_DEPS})
endfunction()

function(tovik_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;DEPS;LABELS;LOCKS" ${ARGN})
  if(TOVIK_FUZZ)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Tests find the tree and the built programs through these.
  target_compile_definitions(${T_NAME} PRIVATE TOVIK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                               TOVIK_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(properties "")
  if(T_LABELS)
    list(APPEND properties LABELS "${T_LABELS}")
  endif()
  # Tests that share a machine-wide resource (such as the process list) never run at once.
  if(T_LOCKS)
    list(APPEND properties RESOURCE_LOCK "${T_LOCKS}")
  endif()
  if(properties)
    gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES ${properties})
  else()
    gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

function(tovik_fuzz)
  cmake_parse_arguments(T "" "NAME;CORPUS" "SOURCES;DEPS" ${ARGN})
  if(TOVIK_FUZZ)
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_DEPS})
    target_link_options(${T_NAME} PRIVATE -fsanitize=fuzzer)
    set(work ${CMAKE_BINARY_DIR}/fuzz-corpus/${T_NAME})
    file(MAKE_DIRECTORY ${work})
    add_test(NAME fuzz.${T_NAME}
      COMMAND ${T_NAME} -max_total_time=${TOVIK_FUZZ_SECONDS} -rss_limit_mb=2048 -timeout=10
              ${work} ${CMAKE_CURRENT_SOURCE_DIR}/${T_CORPUS})
    set_tests_properties(fuzz.${T_NAME} PROPERTIES LABELS fuzz)
  else()
    add_executable(${T_NAME} ${T_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/fuzz_replay.cc)
    target_link_libraries(${T_NAME} PRIVATE ${T_DEPS})
    if(T_CORPUS)
      add_test(NAME replay.${T_NAME} COMMAND ${T_NAME} ${CMAKE_CURRENT_SOURCE_DIR}/${T_CORPUS})
    endif()
  endif()
endfunction()

function(tovik_benchmark)
  cmake_parse_arguments(T "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(TOVIK_FUZZ)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS})
endfunction()
