# Installation on a Debian PC: `cmake --install build` (as root) puts the programs in
# PREFIX/lib/kelvora, each with what it looks up beside itself (helm's icon file
# helm.ico, and Browser/Supermium/chrome, the browser the app windows start, here
# Debian's chromium); helm, spyglass and anvil on the command path through links in
# PREFIX/bin; and the service unit KelvoraScheduler.service where systemd finds it
# (/lib/systemd/system for the prefix /usr, else PREFIX/lib/systemd/system), starting
# vigil where it was installed. The prefix is /usr unless one is given, at configure
# time (CMAKE_INSTALL_PREFIX) or at install time (--prefix); DESTDIR stages it all.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Where cmake --install puts Kelvora" FORCE)
endif()

set(kv_programs vigil helm anvil)
if(TARGET spyglass)
  list(APPEND kv_programs spyglass)
endif()
install(TARGETS ${kv_programs} RUNTIME DESTINATION lib/kelvora)
install(FILES ${CMAKE_SOURCE_DIR}/cmd/helm/helm.ico DESTINATION lib/kelvora)

set(kv_linked_programs helm anvil)
if(TARGET spyglass)
  list(APPEND kv_linked_programs spyglass)
endif()
install(CODE "set(kv_linked_programs \"${kv_linked_programs}\")
set(kv_unit_source \"${CMAKE_SOURCE_DIR}/cmd/vigil/KelvoraScheduler.service\")")
# Run at install time, so that --prefix and DESTDIR given then are the ones used.
install(CODE [[
  set(kv_root "$ENV{DESTDIR}")
  set(kv_lib "${CMAKE_INSTALL_PREFIX}/lib/kelvora")
  # Lists an installed file in install_manifest.txt, as CMake does: without DESTDIR.
  function(kv_installed path)
    string(LENGTH "${kv_root}" root_length)
    string(SUBSTRING "${path}" ${root_length} -1 path)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${path}")
    set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
  endfunction()

  file(MAKE_DIRECTORY "${kv_root}${CMAKE_INSTALL_PREFIX}/bin")
  foreach(program IN LISTS kv_linked_programs)
    set(link "${kv_root}${CMAKE_INSTALL_PREFIX}/bin/${program}")
    message(STATUS "Installing: ${link}")
    file(REMOVE "${link}")
    file(CREATE_LINK "../lib/kelvora/${program}" "${link}" SYMBOLIC)
    kv_installed("${link}")
  endforeach()

  set(browser "${kv_root}${kv_lib}/Browser/Supermium/chrome")
  file(MAKE_DIRECTORY "${kv_root}${kv_lib}/Browser/Supermium")
  message(STATUS "Installing: ${browser}")
  file(REMOVE "${browser}")
  file(CREATE_LINK "/usr/bin/chromium" "${browser}" SYMBOLIC)
  kv_installed("${browser}")

  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(unit_dir "/lib/systemd/system")
  else()
    set(unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
  endif()
  file(READ "${kv_unit_source}" unit)
  string(REPLACE "ExecStart=/usr/lib/kelvora/vigil" "ExecStart=${kv_lib}/vigil" unit "${unit}")
  set(unit_file "${kv_root}${unit_dir}/KelvoraScheduler.service")
  message(STATUS "Installing: ${unit_file}")
  file(WRITE "${unit_file}" "${unit}")
  kv_installed("${unit_file}")
]])
