if(SAYLOOM_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # The threading rules written as checks (SAYLOOM_ASSERT_ON and friends) are
  # compiled into the sanitizer build, where the tests run.
  add_compile_definitions(SAYLOOM_THREAD_CHECKS=1)
endif()
