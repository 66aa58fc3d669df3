# Warnings apply per target so that system headers (Boost, gtest) stay quiet.
set(HP_WARNINGS
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast
    -Wnon-virtual-dtor -Woverloaded-virtual)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Asio's coroutine frame allocator trips a false positive at -O1 and above.
  list(APPEND HP_WARNINGS -Wno-mismatched-new-delete)
endif()

function(hp_set_warnings target)
  target_compile_options(${target} PRIVATE ${HP_WARNINGS})
  if(HP_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
