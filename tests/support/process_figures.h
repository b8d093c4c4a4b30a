#pragma once

// CPU time and proportional memory of a process and all its descendants (Linux /proc), for
// benchmarks of the host together with the browser engine's helper processes.
namespace pelmora::test {

struct ProcessFigures {
    double cpu_seconds = 0;
    long long pss_kib = 0;
    int processes = 0;
};

ProcessFigures measure_process_tree(int root_pid);

}  // namespace pelmora::test
