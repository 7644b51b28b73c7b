# `cmake --install` puts the reader where another CMake project finds it with
# find_package(sas7bdat): the static library, the public headers of include/ (nothing of src/),
# and the package's config, targets and version files. The library's one dependency of its own,
# liburing, is found again by the config file, since a static library's users link it.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(SAS7BDAT_CONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/sas7bdat)

install(TARGETS sas7bdat EXPORT sas7bdatTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/sas7bdat
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
install(EXPORT sas7bdatTargets NAMESPACE sas7bdat:: DESTINATION ${SAS7BDAT_CONFIG_DIR})

configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/sas7bdatConfig.cmake.in
  ${CMAKE_BINARY_DIR}/sas7bdatConfig.cmake
  INSTALL_DESTINATION ${SAS7BDAT_CONFIG_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/sas7bdatConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/sas7bdatConfig.cmake
  ${CMAKE_BINARY_DIR}/sas7bdatConfigVersion.cmake
  DESTINATION ${SAS7BDAT_CONFIG_DIR})
