# Cue timing of the program scheduler against the scent bridge simulator (bench/sections/cues.sh).
olv_add_benchmark(cue_timing_bench cue_timing_bench.cpp)
if(TARGET scent-bridge-sim)
  add_dependencies(olvanta_benchmarks scent-bridge-sim)
endif()
