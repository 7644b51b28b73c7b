# What the tests, the benchmarks and the fuzz targets share, defined once: the test-support
# library (the SAS7BDAT writer and its compressors, the corpus and program helpers) and Debian's
# ReadStat library, which the writer's cross-check test and the benchmarks' peer row link (never
# the reader library or the programs).
include_guard(GLOBAL)

set(SASGAUGE_CORPUS_DIR "${CMAKE_SOURCE_DIR}/../shared/corpus" CACHE PATH
  "Conformance corpus folder")

file(GLOB_RECURSE SASGAUGE_SUPPORT_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
add_library(sas_test_support STATIC ${SASGAUGE_SUPPORT_SOURCES})
target_include_directories(sas_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests)
# The test writer and its users look inside the reader: they get its internal headers too.
target_link_libraries(sas_test_support PUBLIC sas7bdat sas7bdat_internals)
target_compile_definitions(sas_test_support PUBLIC
  SASGAUGE_CORPUS_DIR="${SASGAUGE_CORPUS_DIR}"
  SASGAUGE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  SASGAUGE_BINARY_DIR="${CMAKE_BINARY_DIR}")

# ReadStat::readstat, made on first use; scripts/install-deps.sh installs the package.
function(sasgauge_use_readstat)
  if(TARGET ReadStat::readstat)
    return()
  endif()
  find_path(READSTAT_INCLUDE_DIR readstat.h)
  find_library(READSTAT_LIBRARY readstat)
  if(NOT READSTAT_INCLUDE_DIR OR NOT READSTAT_LIBRARY)
    message(FATAL_ERROR
      "libreadstat not found: run scripts/install-deps.sh (package libreadstat-dev)")
  endif()
  add_library(ReadStat::readstat UNKNOWN IMPORTED GLOBAL)
  set_target_properties(ReadStat::readstat PROPERTIES
    IMPORTED_LOCATION "${READSTAT_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${READSTAT_INCLUDE_DIR}")
endfunction()
