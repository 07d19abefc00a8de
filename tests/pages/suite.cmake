# Browser tests of the operator pages: playwright-core (installed by scripts/setup from the lock
# file beside this) driving Debian's Chromium against the real Studio and the simulators.  Not
# part of the sanitizer stage, which runs the unit and integration labels only.
find_program(OLV_NODE node)
if(OLV_NODE)
  foreach(suite IN ITEMS pages_load home_page studio_page studio_recovery studio_load exchange_helper studio_update
                         headsets_page headsets_load library_page studio_preflight setup_pages)
    add_test(NAME pages.${suite}
             COMMAND ${OLV_NODE} --test --test-concurrency=1 ${CMAKE_CURRENT_LIST_DIR}/${suite}.test.mjs)
    set_tests_properties(pages.${suite} PROPERTIES
      LABELS pages
      TIMEOUT 300
      # One browser at a time: the machine has two cores.
      RESOURCE_LOCK olvanta_browser
      ENVIRONMENT "OLVANTA_BUILD_DIR=${CMAKE_BINARY_DIR};OLVANTA_PAGES_OUTPUT=${CMAKE_BINARY_DIR}/tests/pages-output/${suite}")
  endforeach()
  # The pages as the installed program serves them, from the bundle compiled in: every page loads
  # its modules cleanly, with nothing missing, as it does from the files (the layout checks of the
  # same suite are left to the files run: the bytes are the same).
  foreach(suite IN ITEMS pages_load)
    add_test(NAME pages.${suite}.embedded
             COMMAND ${OLV_NODE} --test --test-concurrency=1 "--test-name-pattern=loads cleanly"
                     ${CMAKE_CURRENT_LIST_DIR}/${suite}.test.mjs)
    set_tests_properties(pages.${suite}.embedded PROPERTIES
      LABELS pages
      TIMEOUT 300
      RESOURCE_LOCK olvanta_browser
      ENVIRONMENT "OLVANTA_UI_EMBEDDED=1;OLVANTA_BUILD_DIR=${CMAKE_BINARY_DIR};OLVANTA_PAGES_OUTPUT=${CMAKE_BINARY_DIR}/tests/pages-output/${suite}-embedded")
  endforeach()
  # The type check of the pages' modules (no browser): a field that no answer of the service has
  # fails it.
  set(OLV_TSC ${CMAKE_CURRENT_LIST_DIR}/node_modules/typescript/bin/tsc)
  if(EXISTS ${OLV_TSC})
    add_test(NAME pages.type_check COMMAND ${OLV_NODE} ${OLV_TSC} -p ${CMAKE_CURRENT_LIST_DIR}/tsconfig.json)
    set_tests_properties(pages.type_check PROPERTIES LABELS pages TIMEOUT 120)
  endif()
endif()
