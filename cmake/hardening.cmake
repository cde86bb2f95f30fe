# Release builds (everything but Debug and the sanitizer builds) get the
# hardening Debian builds its packages with: checked libc calls where the
# size is known (_FORTIFY_SOURCE, which needs optimisation), the stack
# protector, and every relocation resolved at start and then made read-only
# (-z relro -z now), so that no GOT entry stays writable.
if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug" AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2 -fstack-protector-strong)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
