# One static library per module folder, and one test program per module test folder.
# Sources are globbed so that a module grows by adding files, without touching the build.
#
# Each module folder has its own include root, <folder>/include, holding kelvra/core/<module>/...
# or kelvra/agent/<module>/...: a module sees only the headers of the modules it links.

# The layers, lowest first. A module may include only its own layer and the ones below it.
set(KELVRA_LAYERS
  core/util core/platform core/printing core/api core/realtime core/engine core/auth
  agent/platform agent/state agent/main agent/shell)

# Fails the configure step when a file under DIR includes a module listed after LAYER.
function(kelvra_check_layering layer dir)
  list(FIND KELVRA_LAYERS ${layer} own)
  if(own EQUAL -1)
    message(FATAL_ERROR "unknown layer ${layer}")
  endif()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.hpp)
  foreach(file IN LISTS files)
    file(STRINGS ${file} lines REGEX "^#include \"kelvra/(core|agent)/[a-z_]+/")
    foreach(line IN LISTS lines)
      string(REGEX MATCH "kelvra/(core|agent)/[a-z_]+" included "${line}")
      string(REPLACE "kelvra/" "" included "${included}")
      list(FIND KELVRA_LAYERS ${included} other)
      if(other GREATER own)
        message(FATAL_ERROR "${file}: the ${layer} module must not include ${included} (a higher layer)")
      endif()
    endforeach()
  endforeach()
endfunction()

# kelvra_module(NAME <target> LAYER <core/x|agent/x> DIR <folder> [DEPS <targets...>]
#               [PURE <target> <sources...>] [PURE_DEPS <targets...>])
# PURE names the module's sources that do no I/O and run no coroutines (records, decoders,
# protocol texts, rules): they form a library of their own, which the module links and which
# fuzz targets and light tools can link alone.
function(kelvra_module)
  cmake_parse_arguments(M "" "NAME;LAYER;DIR" "DEPS;PURE;PURE_DEPS" ${ARGN})
  kelvra_check_layering(${M_LAYER} ${M_DIR})
  set(include_dir ${CMAKE_CURRENT_SOURCE_DIR}/${M_DIR}/include)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${M_DIR}/*.cpp)
  if(M_PURE)
    list(POP_FRONT M_PURE pure_name)
    list(TRANSFORM M_PURE PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/${M_DIR}/)
    list(REMOVE_ITEM sources ${M_PURE})
    add_library(${pure_name} STATIC ${M_PURE})
    target_link_libraries(${pure_name} PUBLIC ${M_PURE_DEPS})
    target_include_directories(${pure_name} PUBLIC ${include_dir})
    list(APPEND M_DEPS ${pure_name})
  endif()
  if(sources)
    add_library(${M_NAME} STATIC ${sources})
    target_link_libraries(${M_NAME} PUBLIC ${M_DEPS})
    target_include_directories(${M_NAME} PUBLIC ${include_dir})
  else()
    add_library(${M_NAME} INTERFACE)
    target_link_libraries(${M_NAME} INTERFACE ${M_DEPS})
    target_include_directories(${M_NAME} INTERFACE ${include_dir})
  endif()
endfunction()

# kelvra_module_tests(NAME <test program> DIR <test dir> DEPS <targets...> [EXCLUDE <sources...>])
# EXCLUDE names sources of the test dir that a library of their own compiles (shared fakes).
function(kelvra_module_tests)
  cmake_parse_arguments(T "" "NAME;DIR" "DEPS;EXCLUDE" ${ARGN})
  if(NOT KELVRA_TESTS)
    return()
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${T_DIR}/*.cpp)
  if(T_EXCLUDE)
    list(TRANSFORM T_EXCLUDE PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/${T_DIR}/)
    list(REMOVE_ITEM sources ${T_EXCLUDE})
  endif()
  if(NOT sources)
    return()
  endif()
  add_executable(${T_NAME} ${sources})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} kelvra_test_support GTest::gmock GTest::gtest
                        GTest::gtest_main)
  if(KELVRA_TEST_OPTIMIZATION)
    # After the build type's flags on the command line, so it wins.
    target_compile_options(${T_NAME} PRIVATE $<$<NOT:$<CONFIG:Debug>>:${KELVRA_TEST_OPTIMIZATION}>)
  endif()
  # Listed when ctest runs, not after each link: a sanitizer build listing its tests beside a
  # busy parallel build can take longer than any fixed limit.
  # One variable per property: the discovery flattens the properties into one list, so a second
  # variable in ENVIRONMENT would become a property name of its own and never reach the test.
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES ENVIRONMENT "KELVRA_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
               ENVIRONMENT_MODIFICATION "KELVRA_BUILD_DIR=set:${CMAKE_BINARY_DIR}")
endfunction()
