# Warnings and sanitizers travel through one INTERFACE target that every
# library, test and tool links, so no global flag is edited. The libraries
# link it only inside this build ($<BUILD_INTERFACE:...>): a project that uses
# the installed package keeps its own warnings and sanitizers.
add_library(kalvo_options INTERFACE)

# Inside the build of a parent project (add_subdirectory, FetchContent) the
# parent's programs that link the libraries see their build interface too.
# The warnings, and -Werror with them, go only to targets of kalvo's own
# build tree: the parent's sources keep the parent's warnings.
set(KALVO_WARNING_FLAGS -Wall -Wextra -Wpedantic)
set(kalvo_own_target "$<PATH:IS_PREFIX,${PROJECT_BINARY_DIR},$<TARGET_PROPERTY:BINARY_DIR>>")
target_compile_options(kalvo_options INTERFACE
  "$<$<AND:${kalvo_own_target},$<COMPILE_LANGUAGE:CXX,C>>:${KALVO_WARNING_FLAGS}>"
  "$<$<AND:${kalvo_own_target},$<BOOL:${KALVO_WERROR}>>:-Werror>")

# The flags are kept in variables too: a program that links the sanitized
# static libraries from outside this build needs the same ones. A parent
# project that sets KALVO_SANITIZE gets them on every program that links a
# library: the link needs the runtime, and ThreadSanitizer misses races in
# code it has not instrumented.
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
