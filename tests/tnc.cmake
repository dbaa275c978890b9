# The demo test of the process tests runs the demo TNC of this build.
if(TARGET demo_tnc AND TARGET process_tests)
  add_dependencies(process_tests demo_tnc)
endif()
