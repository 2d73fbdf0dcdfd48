// One seed of the simulation: a board drawn from the seed, driven through random jobs,
// received traffic, faults and restarts on the simulated appliance, then settled and checked.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace boardsim
{

struct settings {
    unsigned long seed = 1;
    double time_scale = 100; // BOLM_TIME_SCALE of the daemons and simulated modems
    int steps = 0;           // 0: drawn from the seed
    std::string bolm_binary; // empty: beside the running program
    std::string modemsim_binary;
    std::string log_path; // where a failing seed's event lines go ("" : nowhere)
    bool echo = false;    // print event lines as they come
};

struct outcome {
    bool passed = false;
    std::vector<std::string> violations;
    int modems = 0;
    bool pdu = false;
    int steps = 0;
    size_t jobs = 0;
    size_t received = 0;
    size_t submissions = 0;
    size_t deliveries = 0;
    size_t excused = 0;     // repeats that a crash or an unplugged modem explains
    double simulated_s = 0; // real run time times the time scale
    long max_fds = 0;
    long max_hwm_kb = 0;
};

outcome run_seed(const settings &s);

} // namespace boardsim
