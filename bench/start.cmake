# Start alignment of a coordinated start (bench/sections/start.sh): the Studio, the simulated
# headset fleet and the scent bridge simulator, driven by bench/start_alignment.py.
foreach(tool headset-sim scent-bridge-sim)
  if(TARGET ${tool})
    add_dependencies(olvanta_benchmarks ${tool})
  endif()
endforeach()
