# Runs a command on an Xvfb display of its own (tests that open windows).
set(NUSK_WITH_DISPLAY ${PROJECT_SOURCE_DIR}/scripts/with-display.sh)

# nusk_add_test(NAME SOURCES a_test.cpp ... LIBS lib ...)
# Builds one GoogleTest binary and registers it with CTest. Tests run with HOME pointed at a
# fresh folder under the build tree, so no test can touch the real home folder.
function(nusk_add_test name)
  if(NOT NUSK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # In the sanitizer tree a test's own sources compile unoptimised: at -O1 with the sanitizers
  # they are nearly two thirds of that build's work, and they do little work themselves; the
  # code they test keeps its -O1.
  if(NUSK_FUZZ)
    target_compile_options(${name} PRIVATE -O0)
  endif()
  set(home ${CMAKE_BINARY_DIR}/test-home/${name})
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E env HOME=${home}
           sh -c "rm -rf '${home}' && mkdir -p '${home}' && exec \"$0\" \"$@\"" $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()

# nusk_add_area(AREA SOURCES a.cpp ... LIBS lib ...)
# The static library nusk_<area> of one application folder; its users include "area/file.hpp".
function(nusk_add_area area)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  string(REPLACE "-" "_" lib "nusk_${area}")
  add_library(${lib} STATIC ${A_SOURCES})
  target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${lib} PUBLIC ${A_LIBS})
endfunction()

# drelm_add_area(AREA SOURCES a.cpp ... LIBS lib ...)
# The static library drelm_<area> of one engine folder. Public headers are under
# drelm/include; the engine's own code includes "data/value.hpp" and the like from drelm/src.
function(drelm_add_area area)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(drelm_${area} STATIC ${A_SOURCES})
  target_include_directories(drelm_${area} PUBLIC ${PROJECT_SOURCE_DIR}/drelm/include
                                                  ${PROJECT_SOURCE_DIR}/drelm/src
                                                  ${PROJECT_SOURCE_DIR}/drelm)
  target_link_libraries(drelm_${area} PUBLIC ${A_LIBS})
endfunction()
