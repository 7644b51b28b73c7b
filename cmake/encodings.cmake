# Character tables of the reader, generated at build time from the WHATWG index data that
# Debian's libjs-text-encoding ships. The host program encgen turns the JavaScript data into
# one C++ source; nothing generated is kept in the source tree.
set(SASGAUGE_TEXT_ENCODING_DIR "/usr/share/javascript/text-encoding"
    CACHE PATH "Folder holding encoding-indexes.js and encoding.js (package libjs-text-encoding)")
set(_enc_indexes "${SASGAUGE_TEXT_ENCODING_DIR}/encoding-indexes.js")
set(_enc_labels "${SASGAUGE_TEXT_ENCODING_DIR}/encoding.js")
foreach(_enc_file ${_enc_indexes} ${_enc_labels})
  if(NOT EXISTS ${_enc_file})
    message(FATAL_ERROR "${_enc_file} not found: install libjs-text-encoding "
                        "(scripts/install-deps.sh) or set SASGAUGE_TEXT_ENCODING_DIR")
  endif()
endforeach()

find_package(nlohmann_json 3 REQUIRED)
add_executable(encgen ${CMAKE_SOURCE_DIR}/tools/encgen/encgen.cpp)
target_link_libraries(encgen PRIVATE nlohmann_json::nlohmann_json)

set(_enc_out "${CMAKE_BINARY_DIR}/generated/encoding_tables.cpp")
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/generated")
add_custom_command(
  OUTPUT ${_enc_out}
  COMMAND encgen ${_enc_indexes} ${_enc_labels} ${_enc_out}
  DEPENDS encgen ${_enc_indexes} ${_enc_labels}
  COMMENT "Generating character tables"
  VERBATIM)
list(APPEND SAS7BDAT_GENERATED_SOURCES ${_enc_out})
