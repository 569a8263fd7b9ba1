# zelto_ui_suite(<source> <libraries...>): one program from tests/app/<folder>/<name>_test.cpp,
# a QApplication on the offscreen platform with Fusion, DejaVu Sans 13 px, en_US and UTC.
# "// test-labels:" and "// test-link:" lines work as in tests/CMakeLists.txt.

# main(); an object library, so that it is linked before any archive's.
add_library(zelto_ui_main OBJECT ${CMAKE_CURRENT_LIST_DIR}/UiMain.cpp)
target_link_libraries(zelto_ui_main PUBLIC GTest::gtest Qt6::Widgets)

# The fixture of the view suites: the real manager, model and bridge, fakes for the seams.
file(GLOB _ui_fixture_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/Ui*.cpp)
list(FILTER _ui_fixture_sources EXCLUDE REGEX "/UiMain\\.cpp$")
if(TARGET zelto_views AND TARGET zelto_appmodel AND _ui_fixture_sources)
  add_library(zelto_ui_fixture STATIC ${_ui_fixture_sources})
  target_include_directories(zelto_ui_fixture PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(zelto_ui_fixture PUBLIC zelto_views zelto_app_test_support Qt6::Test)
endif()

function(zelto_ui_suite src)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${src})
  string(REGEX REPLACE "\\.cpp$" "" name ${rel})
  string(REPLACE "/" "_" name ${name})
  add_executable(${name} ${src} $<TARGET_OBJECTS:zelto_ui_main>)
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest Qt6::Widgets Qt6::Test)
  add_test(NAME ${name} COMMAND ${name})
  file(STRINGS ${src} _links REGEX "^// test-link: ")
  if(_links)
    string(REGEX REPLACE "^// test-link: " "" _links "${_links}")
    target_link_libraries(${name} PRIVATE ${_links})
  endif()
  set(_labels app)
  file(STRINGS ${src} _more REGEX "^// test-labels: ")
  if(_more)
    string(REGEX REPLACE "^// test-labels: " "" _more "${_more}")
    list(APPEND _labels ${_more})
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS "${_labels}"
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TZ=UTC;http_proxy=;https_proxy=;HTTP_PROXY=;HTTPS_PROXY=;ALL_PROXY=;all_proxy=;no_proxy=*")
endfunction()
