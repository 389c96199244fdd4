# Warnings and sanitizers travel through one INTERFACE target that every
# library, test and tool links, so no global flag is edited. The libraries
# link it only inside this build ($<BUILD_INTERFACE:...>): a project that uses
# the installed package keeps its own warnings and sanitizers.
add_library(kalvo_options INTERFACE)
target_compile_options(kalvo_options INTERFACE
  $<$<COMPILE_LANGUAGE:CXX,C>:-Wall -Wextra -Wpedantic>
  $<$<BOOL:${KALVO_WERROR}>:-Werror>)

# The flags are kept in variables too: a program that links the sanitized
# static libraries from outside this build needs the same ones.
if(KALVO_SANITIZE STREQUAL "address")
  set(KALVO_SANITIZE_COMPILE_FLAGS
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  set(KALVO_SANITIZE_LINK_FLAGS -fsanitize=address,undefined)
elseif(KALVO_SANITIZE STREQUAL "thread")
  set(KALVO_SANITIZE_COMPILE_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  set(KALVO_SANITIZE_LINK_FLAGS -fsanitize=thread)
elseif(NOT KALVO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KALVO_SANITIZE must be empty, address or thread")
endif()
target_compile_options(kalvo_options INTERFACE ${KALVO_SANITIZE_COMPILE_FLAGS})
target_link_options(kalvo_options INTERFACE ${KALVO_SANITIZE_LINK_FLAGS})
