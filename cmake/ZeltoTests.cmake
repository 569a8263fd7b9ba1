# Test registration: one program and one CTest test per tests/**/<Name>_test.cpp, named from
# its path below tests/ with "/" as "_" (tests/core/base/Url_test.cpp: core_base_Url_test).
#
# Lines in the source say what the suite needs besides what its folder gives:
#   // test-link: a;b       library targets linked as well
#   // test-labels: a;b     CTest labels; "threaded" suites also run under ThreadSanitizer
#   // test-bus: private    run on a private session bus (no test without dbus-run-session)
#
# zelto_add_test(<source> [AUTOMOC] [TIMEOUT <seconds>] [SOURCES <files...>]
#                [LINK <libraries...>] [LABELS <labels...>] [ENVIRONMENT <VAR=value...>])
# LINK and LABELS come before the source's own; ENVIRONMENT before ZELTO_TEST_ENVIRONMENT.

# No test may reach a proxy of the machine it runs on: the servers are on 127.0.0.1.
set(ZELTO_TEST_ENVIRONMENT
    "http_proxy=;https_proxy=;HTTP_PROXY=;HTTPS_PROXY=;ALL_PROXY=;all_proxy=;no_proxy=*")

# The private bus has no service folders, so nothing installed on the machine is activated.
set(ZELTO_TEST_BUS_CONFIG ${CMAKE_SOURCE_DIR}/tests/app/support/session.conf)
find_program(DBUS_RUN_SESSION dbus-run-session)

function(zelto_add_test src)
  cmake_parse_arguments(T "AUTOMOC" "TIMEOUT" "SOURCES;LINK;LABELS;ENVIRONMENT" ${ARGN})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${src})
  string(REGEX REPLACE "\\.cpp$" "" name ${rel})
  string(REPLACE "/" "_" name ${name})

  set(links ${T_LINK})
  set(labels ${T_LABELS})
  set(bus FALSE)
  file(STRINGS ${src} lines REGEX "^// test-(link|labels|bus): ")
  foreach(line ${lines})
    if(line MATCHES "^// test-link: (.*)$")
      list(APPEND links ${CMAKE_MATCH_1})
    elseif(line MATCHES "^// test-labels: (.*)$")
      list(APPEND labels ${CMAKE_MATCH_1})
    elseif(line MATCHES "^// test-bus: private")
      set(bus TRUE)
    endif()
  endforeach()
  if(bus AND NOT DBUS_RUN_SESSION)
    return()
  endif()

  add_executable(${name} ${src} ${T_SOURCES})
  if(T_AUTOMOC)
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
  endif()
  target_link_libraries(${name} PRIVATE ${links})
  if(bus)
    add_test(NAME ${name} COMMAND ${DBUS_RUN_SESSION} --config-file=${ZELTO_TEST_BUS_CONFIG} --
                                  $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(labels)
    set_tests_properties(${name} PROPERTIES LABELS "${labels}")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set(environment ${T_ENVIRONMENT} ${ZELTO_TEST_ENVIRONMENT})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${environment}")
endfunction()
