# The thread-safety check (preset thread-safety, `make check-thread-safety`):
# clang's -Wthread-safety, as an error, over every source of the targets under
# src/, and the cases of tests/thread_safety that the analysis must refuse.
# Only the objects are built: target check_thread_safety archives and links
# nothing.

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "SIPTRANSLATOR_THREAD_SAFETY needs clang (the thread-safety preset uses /usr/bin/clang++)")
endif()

# libstdc++ 12's <expected> needs P0848 (a destructor chosen by its
# constraints), which clang has only from version 16: clang 14 takes the
# defaulted destructor for every expected and finds it deleted. For this
# build only, a copy of the header without the defaulted destructors is put
# ahead of the system's: every expected then has the non-trivial one, which is
# what the check needs (it runs nothing).
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-std=c++2b")
check_cxx_source_compiles("#include <expected>
#include <string>
int main() { std::expected<int, std::string> e(1); return *e - 1; }" SIPTRANSLATOR_STD_EXPECTED_WORKS)
unset(CMAKE_REQUIRED_FLAGS)
if(NOT SIPTRANSLATOR_STD_EXPECTED_WORKS)
  find_file(_libstdcxx_expected expected PATHS ${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES} NO_DEFAULT_PATH NO_CACHE)
  if(NOT _libstdcxx_expected)
    message(FATAL_ERROR "thread-safety check: <expected> not found in ${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES}")
  endif()
  file(READ ${_libstdcxx_expected} _expected)
  string(REPLACE "__cpp_concepts >= 202002L" "__cpp_concepts >= 201907L" _expected "${_expected}")
  string(REPLACE "constexpr ~expected() = default;" "" _expected "${_expected}")
  file(WRITE ${CMAKE_BINARY_DIR}/clang-compat/expected.new "${_expected}")
  file(COPY_FILE ${CMAKE_BINARY_DIR}/clang-compat/expected.new ${CMAKE_BINARY_DIR}/clang-compat/expected
       ONLY_IF_DIFFERENT)
  include_directories(BEFORE SYSTEM ${CMAKE_BINARY_DIR}/clang-compat)
  message(STATUS "thread-safety check: <expected> from ${_libstdcxx_expected}, patched for clang ${CMAKE_CXX_COMPILER_VERSION}")
endif()

# Called at the end of the top-level list, once every component has declared
# its targets.
function(siptranslator_thread_safety_check)
  set(objects)
  file(GLOB dirs LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/src/*)
  foreach(dir ${dirs})
    if(NOT EXISTS ${dir}/CMakeLists.txt)
      continue()
    endif()
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
        list(APPEND objects $<TARGET_OBJECTS:${t}>)
      endif()
    endforeach()
  endforeach()
  # The analysis itself: what it must refuse and accept (tests/thread_safety).
  set(cases ${CMAKE_SOURCE_DIR}/tests/thread_safety/cases.cpp)
  set(stamp ${CMAKE_BINARY_DIR}/thread_safety_cases.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DCXX=${CMAKE_CXX_COMPILER} -DSOURCE=${cases} -DINCLUDE=${CMAKE_SOURCE_DIR}/src
            -DSTAMP=${stamp} -P ${CMAKE_SOURCE_DIR}/cmake/thread_safety_cases.cmake
    DEPENDS ${cases} ${CMAKE_SOURCE_DIR}/cmake/thread_safety_cases.cmake ${CMAKE_SOURCE_DIR}/src/common/mutex.h
            ${CMAKE_SOURCE_DIR}/src/common/thread_annotations.h
    COMMENT "thread-safety analysis: the cases it must refuse and accept")
  add_custom_target(check_thread_safety DEPENDS ${stamp} ${objects} COMMENT "thread-safety analysis: clean")
endfunction()
