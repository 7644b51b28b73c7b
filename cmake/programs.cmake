# The programs and the profiler library they share, with their own dependencies: oneTBB runs
# the parallel scans and mimalloc replaces the allocator of every program. The reader needs
# neither. The programs include the reader's public headers only.
find_package(Threads REQUIRED)
find_package(TBB REQUIRED)
find_package(mimalloc REQUIRED)

file(GLOB_RECURSE PROFILER_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/profiler/src/*.cpp)
list(FILTER PROFILER_SOURCES EXCLUDE REGEX "/profiler/src/(bin|entry)/")
if(PROFILER_SOURCES)
  add_library(profiler STATIC ${PROFILER_SOURCES})
  target_include_directories(profiler PUBLIC ${CMAKE_SOURCE_DIR}/profiler/src)
  target_link_libraries(profiler PUBLIC sas7bdat TBB::tbb Threads::Threads)
else()
  add_library(profiler INTERFACE)
  target_include_directories(profiler INTERFACE ${CMAKE_SOURCE_DIR}/profiler/src)
  target_link_libraries(profiler INTERFACE sas7bdat TBB::tbb Threads::Threads)
endif()

# What every program's executable holds besides its main: operator new and delete on mimalloc.
# A sanitizer must see every allocation through its own malloc, so under one the programs keep
# the C++ runtime's operator new (which throws std::bad_alloc as well) and the sanitizer's malloc.
if(SASGAUGE_SANITIZE OR SASGAUGE_TSAN)
  add_library(program_entry INTERFACE)
else()
  add_library(program_entry OBJECT ${CMAKE_SOURCE_DIR}/profiler/src/entry/allocator.cpp)
  target_link_libraries(program_entry PUBLIC mimalloc)
  target_include_directories(program_entry PRIVATE ${CMAKE_SOURCE_DIR}/profiler/src)
endif()

# One program per file in profiler/src/bin; its entry (and mimalloc) is linked first, so that
# mimalloc replaces malloc.
file(GLOB PROGRAM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/profiler/src/bin/*.cpp)
set(SASGAUGE_PROGRAM_TARGETS "")
foreach(src ${PROGRAM_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE program_entry profiler sas7bdat)
  list(APPEND SASGAUGE_PROGRAM_TARGETS ${name})
endforeach()

install(TARGETS ${SASGAUGE_PROGRAM_TARGETS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
