# Headset fan-out: the probe (headsets reporting, one dashboard page listening) and the minimal
# Beast broadcast server it is compared with.
olv_add_benchmark(headsets_fanout_probe headsets_fanout_probe.cpp)
olv_add_benchmark(headsets_reference_server headsets_reference_server.cpp)
