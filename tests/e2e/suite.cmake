# The end-to-end tests drive the Studio with the simulated headset fleet.
if(TARGET headset-sim)
  add_dependencies(e2e_tests headset-sim)
endif()
