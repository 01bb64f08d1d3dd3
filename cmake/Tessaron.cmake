# Common flags and the helpers that every folder uses.

add_library(tess_flags INTERFACE)
target_compile_options(tess_flags INTERFACE -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wmissing-declarations)
# GCC 12 at -O3 reports std::string copies as overlapping (a known false positive).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(tess_flags INTERFACE -Wno-restrict)
endif()
if(TESSARON_WERROR)
  target_compile_options(tess_flags INTERFACE -Werror)
endif()
if(TESSARON_SANITIZE)
  target_compile_options(tess_flags INTERFACE -fsanitize=${TESSARON_SANITIZE} -fno-omit-frame-pointer
                                              -fno-sanitize-recover=all)
  target_link_options(tess_flags INTERFACE -fsanitize=${TESSARON_SANITIZE})
  # GCC's flow analysis reports uninitialised reads inside the standard library once sanitizers
  # instrument it (false positives, e.g. in <regex>).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(tess_flags INTERFACE -Wno-maybe-uninitialized)
  endif()
endif()

# The internal headers ("codec/codec.h", ...) beside the public ones: each area sees them privately; the
# tests, benchmarks, fuzz targets and in-tree hosts that exercise internals link this on purpose.
# Everything else (an outside host, tools/ once it is on the public API) sees include/ only.
add_library(tess_internal INTERFACE)
target_include_directories(tess_internal INTERFACE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src)

# tess_area(NAME DEPENDS a b LIBS x y): a static library of every .cpp under src/NAME (one level of
# subfolders included), linked into libtessaron. Areas depend only on lower areas: DEPENDS names exactly
# the areas whose headers NAME includes; the include paths are the area's own (PRIVATE).
set_property(GLOBAL PROPERTY TESS_AREAS "")
function(tess_area name)
  cmake_parse_arguments(A "" "" "DEPENDS;LIBS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*/*.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.c)
  if(NOT _src)
    set(_src ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(tess_${name} STATIC ${_src})
  target_link_libraries(tess_${name} PUBLIC tess_flags ${A_LIBS})
  target_include_directories(tess_${name} PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src)
  foreach(d IN LISTS A_DEPENDS)
    target_link_libraries(tess_${name} PUBLIC tess_${d})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY TESS_AREAS tess_${name})
endfunction()

# tess_test(AREA [LIBS ...] [LABELS ...]): one GoogleTest program per folder tests/AREA, registered with
# ctest test by test.
function(tess_test area)
  cmake_parse_arguments(T "" "TIMEOUT" "LIBS;LABELS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${area}/*.cpp)
  if(NOT _src)
    return()
  endif()
  add_executable(test_${area} ${_src})
  target_link_libraries(test_${area} PRIVATE tess_flags tess_internal ${T_LIBS} GTest::gmock GTest::gtest_main
                                              Threads::Threads)
  target_compile_definitions(test_${area} PRIVATE TESSARON_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                                  TESSARON_BINARY_DIR="${PROJECT_BINARY_DIR}"
                                                  TESSARON_TOOL="$<TARGET_FILE:tessaron_cli>")
  # Helpers shared by several test programs: "common/....h".
  target_include_directories(test_${area} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(_labels ${area} ${T_LABELS})
  gtest_discover_tests(test_${area} DISCOVERY_TIMEOUT 120
                       PROPERTIES LABELS "${_labels}" TIMEOUT ${T_TIMEOUT}
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# tess_bench(FILE LIBS ...): a Google Benchmark program from bench/FILE.cpp.
function(tess_bench file)
  cmake_parse_arguments(B "" "" "LIBS" ${ARGN})
  get_filename_component(_name ${file} NAME_WE)
  add_executable(bench_${_name} ${file})
  target_link_libraries(bench_${_name} PRIVATE tess_flags tess_internal ${B_LIBS} benchmark::benchmark
                                                Threads::Threads)
endfunction()

# tess_public_only_test(NAME DIRS dir... [USES dir...] [LABELS ...]): a ctest NAME.PublicHeadersOnly that
# fails when a file under the folders includes a header that is neither its own nor public
# (cmake/public_only.cmake). USES: another host's folder whose headers it may include, named from that
# folder's parent ("json/shapes.h" of tools/json), and nothing else of that parent.
function(tess_public_only_test name)
  cmake_parse_arguments(P "" "" "DIRS;USES;LABELS" ${ARGN})
  string(REPLACE ";" "|" _dirs "${P_DIRS}")
  string(REPLACE ";" "|" _uses "${P_USES}")
  set(_public "${PROJECT_SOURCE_DIR}/include|${PROJECT_SOURCE_DIR}/qt/include")
  add_test(NAME ${name}.PublicHeadersOnly
           COMMAND ${CMAKE_COMMAND} "-DHOST_DIRS=${_dirs}" "-DPUBLIC_DIRS=${_public}" "-DUSES_DIRS=${_uses}"
                   -DNAME=${name}
                   -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -P ${PROJECT_SOURCE_DIR}/cmake/public_only.cmake)
  if(NOT P_LABELS)
    set(P_LABELS ${name})
  endif()
  set_tests_properties(${name}.PublicHeadersOnly PROPERTIES LABELS "${P_LABELS}")
endfunction()
