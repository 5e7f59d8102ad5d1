# The framework operations the front end calls besides the window's commands: dialogs, menus,
# tray icons, images, paths, events, application information, window queries, notifications,
# global shortcuts and the desktop's effects (open, reveal, trash), with the page's handles.
set(NV_PLUGIN_OPS_SRC ${CMAKE_CURRENT_SOURCE_DIR}/src/plugin_ops)
add_library(nv_plugin_ops STATIC
  ${NV_PLUGIN_OPS_SRC}/app_info_commands.cpp
  ${NV_PLUGIN_OPS_SRC}/desktop_effects.cpp
  ${NV_PLUGIN_OPS_SRC}/dialog_commands.cpp
  ${NV_PLUGIN_OPS_SRC}/event_commands.cpp
  ${NV_PLUGIN_OPS_SRC}/front_end_path.cpp
  ${NV_PLUGIN_OPS_SRC}/global_shortcuts.cpp
  ${NV_PLUGIN_OPS_SRC}/image_commands.cpp
  ${NV_PLUGIN_OPS_SRC}/menu_commands.cpp
  ${NV_PLUGIN_OPS_SRC}/message_dialog_commands.cpp
  ${NV_PLUGIN_OPS_SRC}/notification_commands.cpp
  ${NV_PLUGIN_OPS_SRC}/path_commands.cpp
  ${NV_PLUGIN_OPS_SRC}/plugin_args.cpp
  ${NV_PLUGIN_OPS_SRC}/plugin_commands.cpp
  ${NV_PLUGIN_OPS_SRC}/plugin_resources.cpp
  ${NV_PLUGIN_OPS_SRC}/resource_dir.cpp
  ${NV_PLUGIN_OPS_SRC}/tray_commands.cpp
  ${NV_PLUGIN_OPS_SRC}/window_query_commands.cpp)
target_link_libraries(nv_plugin_ops PUBLIC nv_app_context nv_webview nv_base ${CMAKE_DL_LIBS})

# The window program `norvanta`: its library (entry, launch decision, set-up and run loop, quit
# flow, direct-mode host, commands), the thin executable beside norvanta-keeper in the build
# folder, and its tests.
set(NV_PROGRAM_SRC ${CMAKE_CURRENT_SOURCE_DIR}/src/lib)
add_library(nv_window_program STATIC
  ${NV_PROGRAM_SRC}/app_state.cpp
  ${NV_PROGRAM_SRC}/build_switch.cpp
  ${NV_PROGRAM_SRC}/commands.cpp
  ${NV_PROGRAM_SRC}/direct_host.cpp
  ${NV_PROGRAM_SRC}/entry.cpp
  ${NV_PROGRAM_SRC}/host_snapshot.cpp
  ${NV_PROGRAM_SRC}/host_status_event.cpp
  ${NV_PROGRAM_SRC}/keeper_link.cpp
  ${NV_PROGRAM_SRC}/keeper_mirror.cpp
  ${NV_PROGRAM_SRC}/launch_plan.cpp
  ${NV_PROGRAM_SRC}/link_state.cpp
  ${NV_PROGRAM_SRC}/quit_flow.cpp
  ${NV_PROGRAM_SRC}/relaunch_readiness.cpp
  ${NV_PROGRAM_SRC}/run_app.cpp)
target_link_libraries(nv_window_program PUBLIC nv_plugin_ops nv_app_context nv_webview
                      nv_keeper_service nv_carried nv_host_proc nv_base ${CMAKE_DL_LIBS})

add_executable(norvanta ${CMAKE_CURRENT_SOURCE_DIR}/src/main.cpp)
target_link_libraries(norvanta PRIVATE nv_window_program)
set_target_properties(norvanta PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})

# Test support: a runner for the program as a test child, and the program's application with a
# test driver on its standard input (the layer's test pages instead of the front end).
set(NV_PROGRAM_TESTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/program)
pkg_check_modules(XTST REQUIRED IMPORTED_TARGET xtst x11)
add_library(nv_program_test_support STATIC ${NV_PROGRAM_TESTS}/program_process.cpp
            ${NV_PROGRAM_TESTS}/window_test.cpp ${NV_PROGRAM_TESTS}/x_keys.cpp)
target_include_directories(nv_program_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests)
target_compile_definitions(nv_program_test_support PRIVATE NV_BINARY_DIR_DEFAULT="${PROJECT_BINARY_DIR}")
target_link_libraries(nv_program_test_support PUBLIC nv_test_support nv_base GTest::gtest
                      PkgConfig::XTST)

add_executable(norvanta-under-test ${NV_PROGRAM_TESTS}/program_under_test.cpp)
target_link_libraries(norvanta-under-test PRIVATE nv_window_program nv_webview_test_support)
# Beside norvanta-keeper, as norvanta is: in keeper mode it starts that program.
set_target_properties(norvanta-under-test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})

nv_test(NAME window_program_unit_tests
  SOURCES ${NV_PROGRAM_TESTS}/program_unit_test.cpp ${NV_PROGRAM_TESTS}/keeper_link_test.cpp
          ${NV_PROGRAM_TESTS}/build_switch_test.cpp
  LIBS nv_window_program nv_program_test_support
  LABELS "unit")

# The desktop's services as a test peer on the private session bus.
add_executable(fake-desktop-peer ${CMAKE_CURRENT_SOURCE_DIR}/tests/peers/fake_desktop_peer.cpp)
target_link_libraries(fake-desktop-peer PRIVATE PkgConfig::GTK3)

nv_test(NAME window_program_gui_tests
  SOURCES ${NV_PROGRAM_TESTS}/program_gui_test.cpp
  LIBS nv_window_program nv_program_test_support PkgConfig::XTST
  LABELS "gui"
  TIMEOUT 180)
set_target_properties(window_program_gui_tests PROPERTIES
  CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_SOURCE_DIR}/tests/run-gui.sh)
add_dependencies(window_program_gui_tests norvanta-under-test norvanta fake-desktop-peer)

# The front end's main road in the real window, against the stand-in host.
nv_test(NAME window_main_road_gui_tests
  SOURCES ${NV_PROGRAM_TESTS}/main_road_gui_test.cpp
  LIBS nv_window_program nv_program_test_support PkgConfig::XTST
  LABELS "gui"
  TIMEOUT 180)
set_target_properties(window_main_road_gui_tests PROPERTIES
  CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_SOURCE_DIR}/tests/run-gui.sh)
add_dependencies(window_main_road_gui_tests norvanta-under-test fake-desktop-peer)
# The command runner and a saved command's log in the real window.
nv_test(NAME command_runner_gui_tests
  SOURCES ${NV_PROGRAM_TESTS}/command_runner_gui_test.cpp
  LIBS nv_window_program nv_program_test_support
  LABELS "gui"
  TIMEOUT 180)
set_target_properties(command_runner_gui_tests PROPERTIES
  CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_SOURCE_DIR}/tests/run-gui.sh)
add_dependencies(command_runner_gui_tests norvanta-under-test)
# Themes chosen, copied, edited and applied in the real window.
nv_test(NAME appearance_gui_tests
  SOURCES ${NV_PROGRAM_TESTS}/appearance_gui_test.cpp
  LIBS nv_window_program nv_program_test_support
  LABELS "gui"
  TIMEOUT 180)
set_target_properties(appearance_gui_tests PROPERTIES
  CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_SOURCE_DIR}/tests/run-gui.sh)
add_dependencies(appearance_gui_tests norvanta-under-test)
# Views loaded when first opened, in the real window: their files served from the embedded front end.
nv_test(NAME lazy_views_gui_tests
  SOURCES ${NV_PROGRAM_TESTS}/lazy_views_gui_test.cpp
  LIBS nv_window_program nv_program_test_support
  LABELS "gui"
  TIMEOUT 180)
set_target_properties(lazy_views_gui_tests PROPERTIES
  CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_SOURCE_DIR}/tests/run-gui.sh)
add_dependencies(lazy_views_gui_tests norvanta-under-test)
# The shared tooltip's place in the real window, with and without the text zoom.
nv_test(NAME tooltip_gui_tests
  SOURCES ${NV_PROGRAM_TESTS}/tooltip_gui_test.cpp
  LIBS nv_window_program nv_program_test_support
  LABELS "gui"
  TIMEOUT 180)
set_target_properties(tooltip_gui_tests PROPERTIES
  CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_SOURCE_DIR}/tests/run-gui.sh)
add_dependencies(tooltip_gui_tests norvanta-under-test)
# An app view's frame in the real window: it reaches none of the window's commands.
nv_test(NAME window_app_view_gui_tests
  SOURCES ${NV_PROGRAM_TESTS}/app_view_gui_test.cpp
  LIBS nv_window_program nv_program_test_support
  LABELS "gui"
  TIMEOUT 180)
set_target_properties(window_app_view_gui_tests PROPERTIES
  CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_SOURCE_DIR}/tests/run-gui.sh)
add_dependencies(window_app_view_gui_tests norvanta-under-test standin_host)
# App frames in the real window: moving between screens keeps each frame and never loads it again.
nv_test(NAME window_frame_layer_gui_tests
  SOURCES ${NV_PROGRAM_TESTS}/frame_layer_gui_test.cpp
  LIBS nv_window_program nv_program_test_support
  LABELS "gui"
  TIMEOUT 180)
set_target_properties(window_frame_layer_gui_tests PROPERTIES
  CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_SOURCE_DIR}/tests/run-gui.sh)
add_dependencies(window_frame_layer_gui_tests norvanta-under-test standin_host)

# The grant and the layer's dialogs and shortcuts in a window; XTest presses the keys.
nv_test(NAME window_plugin_gui_tests
  SOURCES ${NV_PROGRAM_TESTS}/plugin_gui_test.cpp
  LIBS nv_window_program nv_webview_test_support PkgConfig::XTST
  LABELS "gui"
  TIMEOUT 120)
set_target_properties(window_plugin_gui_tests PROPERTIES
  CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_SOURCE_DIR}/tests/run-gui.sh)

nv_test(NAME window_entry_tests
  SOURCES ${NV_PROGRAM_TESTS}/entry_test.cpp
  LIBS nv_program_test_support nv_keeper_server
  LABELS "process")
add_dependencies(window_entry_tests norvanta)

# The application bundle in the build folder: Norvanta.app with both programs, the stand-in
# agent host as the installed host and the version in Info.plist (scripts/bundle.sh); a
# development bundle when the build trusts the test content keys.
set(NV_BUNDLE_PLIST ${PROJECT_BINARY_DIR}/Norvanta.app/Contents/Info.plist)
set(_nv_bundle_kind "")
if(NV_TEST_CONTENT_KEYS)
  set(_nv_bundle_kind --development)
endif()
add_custom_command(
  OUTPUT ${NV_BUNDLE_PLIST}
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/bundle.sh ${_nv_bundle_kind} ${PROJECT_BINARY_DIR}
          ${NV_APP_VERSION}
  DEPENDS norvanta norvanta-keeper standin_host ${NV_STANDIN_HOST_DIR}/main.mjs
          ${NV_STANDIN_HOST_DIR}/bundle-info.json ${PROJECT_SOURCE_DIR}/scripts/bundle.sh
          ${CMAKE_CURRENT_SOURCE_DIR}/norvanta.desktop ${CMAKE_CURRENT_SOURCE_DIR}/icons/32x32.png
          ${CMAKE_CURRENT_SOURCE_DIR}/icons/128x128.png ${CMAKE_CURRENT_SOURCE_DIR}/icons/128x128@2x.png
          ${CMAKE_CURRENT_SOURCE_DIR}/icons/icon.png
  COMMENT "Assembling Norvanta.app"
  VERBATIM)
add_custom_target(norvanta_bundle DEPENDS ${NV_BUNDLE_PLIST})
add_dependencies(window_program_gui_tests norvanta_bundle)

# A window's build switch moving a keeper of another build to the copy the window carries.
nv_test(NAME window_signed_switch_gui_tests
  SOURCES ${NV_PROGRAM_TESTS}/signed_switch_gui_test.cpp
  LIBS nv_window_program nv_program_test_support
  LABELS "gui"
  TIMEOUT 180)
set_target_properties(window_signed_switch_gui_tests PROPERTIES
  CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_SOURCE_DIR}/tests/run-gui.sh)
add_dependencies(window_signed_switch_gui_tests norvanta-under-test norvanta-keeper fake-desktop-peer)
# Each granted area's operations called from a page in a real window, observed in GTK.
nv_test(NAME window_grant_areas_gui_tests
  SOURCES ${NV_PROGRAM_TESTS}/grant_areas_gui_test.cpp
  LIBS nv_window_program nv_webview_test_support
  LABELS "gui"
  TIMEOUT 120)
set_target_properties(window_grant_areas_gui_tests PROPERTIES
  CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_SOURCE_DIR}/tests/run-gui.sh)

# Terminals in keeper mode across a window's quit, through the page's own host connection.
nv_test(NAME window_terminal_gui_tests
  SOURCES ${NV_PROGRAM_TESTS}/terminal_gui_test.cpp
  LIBS nv_window_program nv_program_test_support
  LABELS "gui"
  TIMEOUT 180)
set_target_properties(window_terminal_gui_tests PROPERTIES
  CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_SOURCE_DIR}/tests/run-gui.sh)
add_dependencies(window_terminal_gui_tests norvanta-under-test norvanta_bundle)
# The evidence panel in the real window: a change staged and committed in the Git tab.
nv_test(NAME evidence_gui_tests
  SOURCES ${NV_PROGRAM_TESTS}/evidence_gui_test.cpp
  LIBS nv_window_program nv_program_test_support
  LABELS "gui"
  TIMEOUT 180)
set_target_properties(evidence_gui_tests PROPERTIES
  CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_SOURCE_DIR}/tests/run-gui.sh)
add_dependencies(evidence_gui_tests norvanta-under-test norvanta_bundle)
