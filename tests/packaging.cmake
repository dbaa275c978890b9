# Checks of the install rules and the Debian package (label packaging). A sanitizer build
# would package a sanitizer binary, so they run in the plain builds only.
if(VANTOREL_SANITIZE STREQUAL "")
  set(VANTOREL_PACKAGE_CHECK ${CMAKE_SOURCE_DIR}/scripts/check_packaging.sh)
  set(VANTOREL_PACKAGE_OUT ${CMAKE_BINARY_DIR}/packaging-test)

  add_test(NAME packaging.deb_builds
           COMMAND sh ${VANTOREL_PACKAGE_CHECK} package ${CMAKE_BINARY_DIR} ${VANTOREL_PACKAGE_OUT})
  set_tests_properties(packaging.deb_builds PROPERTIES
    LABELS packaging TIMEOUT 300 SKIP_RETURN_CODE 77 FIXTURES_SETUP vantorel_deb
    RESOURCE_LOCK vantorel_cpack)

  add_test(NAME packaging.deb_contents
           COMMAND sh ${VANTOREL_PACKAGE_CHECK} contents ${VANTOREL_PACKAGE_OUT})
  add_test(NAME packaging.unit_verifies
           COMMAND sh ${VANTOREL_PACKAGE_CHECK} unit ${VANTOREL_PACKAGE_OUT})
  add_test(NAME packaging.lintian_clean
           COMMAND sh ${VANTOREL_PACKAGE_CHECK} lintian ${VANTOREL_PACKAGE_OUT})
  set_tests_properties(packaging.deb_contents packaging.unit_verifies packaging.lintian_clean
    PROPERTIES
    LABELS packaging TIMEOUT 120 SKIP_RETURN_CODE 77 FIXTURES_REQUIRED vantorel_deb)

  add_test(NAME packaging.manpage_renders
           COMMAND sh ${VANTOREL_PACKAGE_CHECK} manpage ${CMAKE_SOURCE_DIR}/doc/vantorel.8)
  set_tests_properties(packaging.manpage_renders PROPERTIES
    LABELS packaging TIMEOUT 60 SKIP_RETURN_CODE 77)
endif()

# The configuration file the package installs is one the server accepts.
add_test(NAME packaging.example_config_loads
         COMMAND $<TARGET_FILE:vantorel> --check-config --config
                 ${CMAKE_SOURCE_DIR}/packaging/vantorel.toml)
set_tests_properties(packaging.example_config_loads PROPERTIES
  LABELS packaging TIMEOUT 60
  PASS_REGULAR_EXPRESSION "vantorel.toml: the configuration is good")
