# ThreadSanitizer builds (CMAKE_CXX_FLAGS with -fsanitize=thread).
#
# Debian's protobuf is built without ThreadSanitizer, and protobuf's
# map_field.h gives MapFieldBase two extra members when it sees
# __SANITIZE_THREAD__: our inline code and the library would disagree on the
# layout of every map field (google.protobuf.Struct's among them) and crash.
# The macro is dropped; SIPTRANSLATOR_TSAN_BUILD tells our own code.
add_compile_options(-U__SANITIZE_THREAD__)
add_compile_definitions(SIPTRANSLATOR_TSAN_BUILD=1)

# tests/tsan.supp is compiled into every executable (the runtime asks for
# __tsan_default_suppressions), so that the service and the tools it starts
# use it whatever environment a test gives them.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/tsan.supp)
file(READ ${CMAKE_SOURCE_DIR}/tests/tsan.supp _tsan_supp)
string(REPLACE "\\" "\\\\" _tsan_supp "${_tsan_supp}")
string(REPLACE "\"" "\\\"" _tsan_supp "${_tsan_supp}")
string(REPLACE "\n" "\\n\"\n    \"" _tsan_supp "${_tsan_supp}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/tsan_defaults.cpp CONTENT
"// Generated from tests/tsan.supp.
extern \"C\" const char* __tsan_default_suppressions() {
  return \"${_tsan_supp}\";
}
" @ONLY)
# An object, not an archive member: the runtime's own weak definition would
# satisfy the reference before an archive is searched.
add_library(tsan_defaults OBJECT ${CMAKE_BINARY_DIR}/tsan_defaults.cpp)
link_libraries("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:tsan_defaults>")
