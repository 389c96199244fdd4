# Warnings and sanitizers travel through one INTERFACE target that every
# library, test and tool links, so no global flag is edited.
add_library(kalvo_options INTERFACE)
target_compile_options(kalvo_options INTERFACE
  $<$<COMPILE_LANGUAGE:CXX,C>:-Wall -Wextra -Wpedantic>
  $<$<BOOL:${KALVO_WERROR}>:-Werror>)

if(KALVO_SANITIZE STREQUAL "address")
  target_compile_options(kalvo_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(kalvo_options INTERFACE -fsanitize=address,undefined)
elseif(KALVO_SANITIZE STREQUAL "thread")
  target_compile_options(kalvo_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(kalvo_options INTERFACE -fsanitize=thread)
elseif(NOT KALVO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KALVO_SANITIZE must be empty, address or thread")
endif()
