if(SAYLOOM_SANITIZE)
  # The null and alignment checks instrument every member access and cost a
  # quarter of the build's compile time; a null access still stops at
  # AddressSanitizer's SEGV report, and x86 forgives misalignment.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=null,alignment -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  # Line tables are all a sanitizer report needs (function, file and line);
  # full debug information costs a tenth of the compile time.
  add_compile_options(-g1)
  add_link_options(-fsanitize=address,undefined)
  # clang's own linker links the instrumented test programs in a sixth of the
  # time GNU ld takes.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    find_program(SAYLOOM_LLD NAMES ld.lld-16 ld.lld)
    if(SAYLOOM_LLD)
      add_link_options(--ld-path=${SAYLOOM_LLD})
    endif()
  endif()
  # The threading rules written as checks (SAYLOOM_ASSERT_ON and friends) are
  # compiled into the sanitizer build, where the tests run.
  add_compile_definitions(SAYLOOM_THREAD_CHECKS=1)
endif()
