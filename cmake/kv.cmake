# Keeps the libraries in ARGN, dropping project packages (kv_x_y) whose folder
# (internal/x/y or internal/x_y) does not exist yet in this tree.
function(kv_existing_packages out)
  set(kept)
  foreach(dep IN LISTS ARGN)
    if(dep MATCHES "^kv_(.*)$")
      string(REPLACE "_" "/" nested ${CMAKE_MATCH_1})
      if(NOT EXISTS ${CMAKE_SOURCE_DIR}/internal/${CMAKE_MATCH_1}/CMakeLists.txt AND
         NOT EXISTS ${CMAKE_SOURCE_DIR}/internal/${nested}/CMakeLists.txt)
        continue()
      endif()
    endif()
    list(APPEND kept ${dep})
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# kv_package(NAME DEPS <libraries...>)
#
# Builds the package in the current folder as the static library kv_NAME from every
# .cc file that is not a test, and, when the folder has *_test.cc files, the test
# binary kv_NAME_test linked with the library, GoogleTest and TEST_DEPS.
function(kv_package name)
  cmake_parse_arguments(PKG "" "" "DEPS;TEST_DEPS" ${ARGN})
  kv_existing_packages(PKG_DEPS ${PKG_DEPS})
  kv_existing_packages(PKG_TEST_DEPS ${PKG_TEST_DEPS})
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
