# The installed CMake package: `find_package(kalvo CONFIG)` gives kalvo::platform,
# kalvo::crc32c, kalvo::erasure and kalvo::torvel, each carrying its include
# directory and its dependencies.
include(CMakePackageConfigHelpers)

set(KALVO_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kalvo)

# kalvo_install_library(<target> <name> HEADERS <header>...)
# Makes <target> the package's kalvo::<name>: an alias inside this build, the
# export name in the installed one. Installs the library and its headers;
# the headers keep their path from the repository root under include/kalvo/,
# so "pkg/..." includes read the same inside and outside the tree.
function(kalvo_install_library target name)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "HEADERS")
  add_library(kalvo::${name} ALIAS ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${name})
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/kalvo>)
  install(TARGETS ${target} EXPORT kalvoTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  file(RELATIVE_PATH package_path ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  install(FILES ${arg_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kalvo/${package_path})
endfunction()

install(EXPORT kalvoTargets NAMESPACE kalvo:: DESTINATION ${KALVO_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kalvoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kalvoConfig.cmake INSTALL_DESTINATION ${KALVO_PACKAGE_DIR})
# Before 1.0 a minor release may change the interfaces, so only the same
# major.minor satisfies a request.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kalvoConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kalvoConfig.cmake ${PROJECT_BINARY_DIR}/kalvoConfigVersion.cmake
  DESTINATION ${KALVO_PACKAGE_DIR})
