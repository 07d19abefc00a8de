# Planning cost: the headset overview and the sync preview over a large venue, in memory and
# through the running Studio with a simulated fleet.
olv_add_benchmark(planning_bench planning_bench.cpp LIBS OpenSSL::Crypto)
