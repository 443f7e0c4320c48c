# Fails the configure step for a project library (kv_...) that some target of
# `dir` or of a folder below it links but that no target defines: CMake would take
# the name for a system library, or drop a typed-wrong dependency unnoticed. Called
# once, after every folder has been added (targets name each other in any order).
function(kv_check_link_names dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    set(properties INTERFACE_LINK_LIBRARIES)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      list(APPEND properties LINK_LIBRARIES)
    endif()
    foreach(property IN LISTS properties)
      get_target_property(libraries ${target} ${property})
      if(NOT libraries)
        continue()
      endif()
      foreach(library IN LISTS libraries)
        if(library MATCHES "^kv_" AND NOT TARGET ${library})
          message(FATAL_ERROR "${target} links ${library}, which no target of the project defines")
        endif()
      endforeach()
    endforeach()
  endforeach()
  get_property(subdirectories DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    kv_check_link_names(${subdirectory})
  endforeach()
endfunction()

# kv_package(NAME DEPS <libraries...>)
#
# Builds the package in the current folder as the static library kv_NAME from every
# .cc file that is not a test, and, when the folder has *_test.cc files, the test
# binary kv_NAME_test linked with the library, GoogleTest and TEST_DEPS.
function(kv_package name)
  cmake_parse_arguments(PKG "" "" "DEPS;TEST_DEPS" ${ARGN})
  if(PKG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kv_package(${name}): unknown arguments ${PKG_UNPARSED_ARGUMENTS}")
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  if(sources)
    add_library(kv_${name} STATIC ${sources})
    target_link_libraries(kv_${name} PUBLIC ${PKG_DEPS})
  else()
    add_library(kv_${name} INTERFACE)
    target_link_libraries(kv_${name} INTERFACE ${PKG_DEPS})
  endif()
  if(tests)
    add_executable(kv_${name}_test ${tests})
    target_link_libraries(kv_${name}_test PRIVATE kv_${name} ${PKG_TEST_DEPS}
      GTest::gmock GTest::gtest_main)
    target_compile_definitions(kv_${name}_test PRIVATE
      KV_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
    gtest_discover_tests(kv_${name}_test DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "KV_TEST_BINARY_DIR=${CMAKE_CURRENT_BINARY_DIR}")
  endif()
endfunction()
