# What `cmake --install` puts in the prefix: the two libraries (with soname and
# version), the application headers, a pkg-config file and a CMake package,
# and the docs: the README and the examples' sources (the man page is the
# tool's, tool/CMakeLists.txt).
# Applications link the stand-in (-lzova) and load the add-on by its path.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZOVA_ADDON_FILE libzova_alac.so.${PROJECT_VERSION_MAJOR})
set(ZOVA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zova)

install(TARGETS zova_alac zova_host_standin EXPORT zovaTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/zova/host_table.h standin/include/zova/standin.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zova)

install(EXPORT zovaTargets NAMESPACE zova:: DESTINATION ${ZOVA_CMAKE_DIR})
configure_package_config_file(cmake/package/zovaConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/zovaConfig.cmake INSTALL_DESTINATION ${ZOVA_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/zovaConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/zovaConfig.cmake
              ${PROJECT_BINARY_DIR}/package/zovaConfigVersion.cmake
        DESTINATION ${ZOVA_CMAKE_DIR})

# The pkg-config file finds its prefix from its own place, so that the prefix
# given to `cmake --install --prefix` (not only the configured one) is right.
file(RELATIVE_PATH ZOVA_PC_TO_PREFIX ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig
     ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" ZOVA_PC_TO_PREFIX "${ZOVA_PC_TO_PREFIX}")
configure_file(cmake/package/zova.pc.in ${PROJECT_BINARY_DIR}/package/zova.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/zova.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES examples/CMakeLists.txt examples/decode_to_wav.c examples/play_range.cpp
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

add_library(zova::zova ALIAS zova_host_standin)
add_library(zova::alac ALIAS zova_alac)
