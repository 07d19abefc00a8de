# The scent supervision tests start the bridge simulator from the build folder.
if(TARGET scent-bridge-sim)
  add_dependencies(unit_tests scent-bridge-sim)
endif()
