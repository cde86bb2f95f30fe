# Warnings for our own targets only; generated code is built without them.
function(siptranslator_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Werror -Wold-style-cast -Woverloaded-virtual -Wvla
    -Wno-missing-field-initializers)
  if(SIPTRANSLATOR_THREAD_SAFETY)
    target_compile_options(${target} PRIVATE -Wthread-safety)
  endif()
endfunction()

# siptranslator_test(<name> [SERIAL] SOURCES ... LIBS ...): one GoogleTest executable registered with
# CTest. SERIAL: its tests run alone, for a test that loads the whole machine on purpose.
function(siptranslator_test name)
  cmake_parse_arguments(T "SERIAL" "" "SOURCES;LIBS" ${ARGN})
  set(serial FALSE)
  if(T_SERIAL)
    set(serial TRUE)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  siptranslator_warnings(${name})
  target_compile_definitions(${name} PRIVATE
    SIPTRANSLATOR_SOURCE_DIR_DEFAULT="${CMAKE_SOURCE_DIR}" SIPTRANSLATOR_BUILD_DIR_DEFAULT="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "SIPTRANSLATOR_BUILD_DIR=${CMAKE_BINARY_DIR}" RUN_SERIAL ${serial})
endfunction()
