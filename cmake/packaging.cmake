# Packaging: the engine as one static library with its pkg-config file, and the Debian package
# (`cpack -G DEB` in the build directory). The programs, the header and the manual pages are
# installed by the folders that build them.
include(GNUInstallDirs)

# Other programs link the engine as libmxunzip.a: its three layers in one archive.
add_library(mx_unzip_bundle STATIC
  $<TARGET_OBJECTS:mx_unzip> $<TARGET_OBJECTS:mx_decompress> $<TARGET_OBJECTS:mx_unzip_io>)
set_target_properties(mx_unzip_bundle PROPERTIES OUTPUT_NAME mxunzip LINKER_LANGUAGE CXX)
install(TARGETS mx_unzip_bundle ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

# The file finds its prefix from where it lies, so an installation tree can be moved (a
# package unpacked into a scratch root, --prefix at install time) and still be found.
set(MX_PC_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
file(RELATIVE_PATH MX_PC_TO_PREFIX "/prefix/${MX_PC_DIR}" "/prefix")
string(REGEX REPLACE "/$" "" MX_PC_TO_PREFIX "${MX_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/unzip/mxunzip.pc.in ${CMAKE_BINARY_DIR}/mxunzip.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/mxunzip.pc DESTINATION ${MX_PC_DIR})

set(CPACK_PACKAGE_NAME "${PROJECT_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "the ${PROJECT_NAME} developers")
set(CPACK_PACKAGE_CONTACT "${PROJECT_NAME} developers <${PROJECT_NAME}@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "start-up program of Linux installation sets, and the packager's tools")
set(CPACK_PACKAGE_DESCRIPTION
    "The start-up program that a user runs to install a product from an installation set, the
packager's mkset (builds, lists and checks installation sets) and mxunzip (the ZIP engine
on the command line), and the engine as a static C library with its pkg-config file.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_GENERATOR "DEB")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "devel")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES OFF)
include(CPack)
