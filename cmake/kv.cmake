# kv_package(NAME DEPS <libraries...>)
#
# Builds the package in the current folder as the static library kv_NAME from every
# .cc file that is not a test, and, when the folder has *_test.cc files, the test
# binary kv_NAME_test linked with the library, GoogleTest and TEST_DEPS.
function(kv_package name)
  cmake_parse_arguments(PKG "" "" "DEPS;TEST_DEPS" ${ARGN})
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
    gtest_discover_tests(kv_${name}_test DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "KV_TEST_BINARY_DIR=${CMAKE_CURRENT_BINARY_DIR}")
  endif()
endfunction()
