# Warnings on everywhere; they are fixed, not silenced.
function(sayloom_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
endfunction()
