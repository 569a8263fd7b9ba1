# zelto_ui_suite(<source> <libraries...>): one program from tests/app/<folder>/<name>_test.cpp
# (see cmake/ZeltoTests.cmake), a QApplication on the offscreen platform with Fusion, DejaVu
# Sans 13 px, en_US and UTC.

# main(); an object library, so that it is linked before any archive's.
add_library(zelto_ui_main OBJECT ${CMAKE_CURRENT_LIST_DIR}/UiMain.cpp)
target_link_libraries(zelto_ui_main PUBLIC GTest::gtest Qt6::Widgets zelto_components)

# The fixture of the view suites: the real manager, model and bridge, fakes for the seams.
file(GLOB _ui_fixture_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/Ui*.cpp)
list(FILTER _ui_fixture_sources EXCLUDE REGEX "/UiMain\\.cpp$")
if(TARGET zelto_views AND TARGET zelto_appmodel AND _ui_fixture_sources)
  add_library(zelto_ui_fixture STATIC ${_ui_fixture_sources})
  target_include_directories(zelto_ui_fixture PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(zelto_ui_fixture PUBLIC zelto_views zelto_app_test_support Qt6::Test)
endif()

function(zelto_ui_suite src)
  zelto_add_test(${src} SOURCES $<TARGET_OBJECTS:zelto_ui_main>
    LINK ${ARGN} GTest::gtest Qt6::Widgets Qt6::Test LABELS app TIMEOUT 300
    ENVIRONMENT QT_QPA_PLATFORM=offscreen TZ=UTC)
endfunction()
