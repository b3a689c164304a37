# Included from tests/CMakeLists.txt: paths are relative to tests/.
# The companion shells' decisions, the start-up lock and the keychain-read mode.
tolvane_test(shells_tests
  SOURCES shells/startup_gate_test.cpp shells/shell_core_test.cpp shells/ready_scanner_test.cpp
          shells/keychain_helper_test.cpp shells/page_rules_test.cpp
  LIBS tolvane_shells LABELS threads)

# The companion shells installed into a temporary prefix, end to end on a virtual display;
# reported skipped (77) where no display can be had.
if(TOLVANE_HAVE_DESKTOP)
  add_test(NAME display.shells
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/shells/shells_test.sh ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR}
            ${TOLVANE_TEST_OUTPUT} $<TARGET_FILE:close_window>)
  set_tests_properties(display.shells PROPERTIES
    LABELS display RESOURCE_LOCK "xvfb;cmake-install" TIMEOUT 300 SKIP_RETURN_CODE 77)
  # The runtime child and the menu bar, without a display.
  tolvane_test(shells_desktop_tests
    SOURCES shells/runtime_process_test.cpp shells/shell_menu_test.cpp
    LIBS tolvane_shells_desktop)
endif()
add_test(NAME shells_install
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/shells/install_test.sh ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR}
          ${TOLVANE_HAVE_DESKTOP})
set_tests_properties(shells_install PROPERTIES TIMEOUT 120 RESOURCE_LOCK cmake-install)
# The keychain-read mode against gnome-keyring in a session of its own.
add_test(NAME shells_keychain
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/shells/keychain_test.sh $<TARGET_FILE:tolvane-lyrrow>)
set_tests_properties(shells_keychain PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
# Links, downloads, the page's dialogs, the quit check and the rules documents, end to end.
if(TOLVANE_HAVE_DESKTOP)
  add_test(NAME display.shell_pages
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/shells/pages_test.sh ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR}
            ${TOLVANE_TEST_OUTPUT} $<TARGET_FILE:close_window>)
  set_tests_properties(display.shell_pages PROPERTIES
    LABELS display RESOURCE_LOCK "xvfb;cmake-install" TIMEOUT 300 SKIP_RETURN_CODE 77)
endif()
# The voice shell end to end.
if(TOLVANE_HAVE_DESKTOP)
  add_test(NAME display.lyrrow
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/shells/lyrrow_test.sh ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR}
            ${TOLVANE_TEST_OUTPUT} $<TARGET_FILE:close_window>)
  # Without a network namespace its server takes the voice port the sibling smoke test fakes.
  set_tests_properties(display.lyrrow PROPERTIES
    LABELS display RESOURCE_LOCK "xvfb;cmake-install;port-3211" TIMEOUT 300
    SKIP_RETURN_CODE 77)
endif()
# The README's installation commands as they stand, on a build folder of their own.
add_test(NAME readme_install
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/shells/readme_install_test.sh ${PROJECT_SOURCE_DIR}
          ${TOLVANE_HAVE_DESKTOP})
# It builds every program from nothing: scripts/test runs it on its own, after the other tests,
# so that its compilers do not crowd the timed ones.
set_tests_properties(readme_install PROPERTIES TIMEOUT 1800 LABELS install)
