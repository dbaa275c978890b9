# Short runs of every libFuzzer target (label fuzz), in the normal build only: fuzz.build makes a
# clang build of fuzz/ in build-dir/fuzz (scripts/fuzz), then each target runs for 20 seconds,
# all at the same time and beside the other tests.
# Longer runs: scripts/fuzz all SECONDS.
if(VANTOREL_SANITIZE STREQUAL "")
  find_program(VANTOREL_CLANGXX clang++)
  if(VANTOREL_CLANGXX)
    set(FUZZ_DIR ${CMAKE_BINARY_DIR}/fuzz)
    add_test(NAME fuzz.build COMMAND ${CMAKE_SOURCE_DIR}/scripts/fuzz build ${FUZZ_DIR})
    set_tests_properties(fuzz.build PROPERTIES LABELS fuzz FIXTURES_SETUP fuzz_targets
                         TIMEOUT 1200)
    file(GLOB FUZZ_TARGETS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cc)
    foreach(source ${FUZZ_TARGETS})
      get_filename_component(name ${source} NAME_WE)
      add_test(NAME fuzz.${name}
               COMMAND ${CMAKE_SOURCE_DIR}/scripts/fuzz run ${name} 20 ${FUZZ_DIR})
      # Each keeps a core busy: it counts as two of CTest's slots, as the test command gives
      # two slots a core, so that the process tests beside them do not starve.
      set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz FIXTURES_REQUIRED fuzz_targets
                           PROCESSORS 2 TIMEOUT 300)
    endforeach()
  else()
    message(STATUS "clang++ not found: the fuzz targets are not run")
  endif()
endif()
