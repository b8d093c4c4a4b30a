#pragma once

// CPU time and proportional memory of a process and all its descendants (Linux /proc), for
// benchmarks of the host together with the browser engine's helper processes.
#include <set>

namespace pelmora::test {

struct ProcessFigures {
    double cpu_seconds = 0;
    long long pss_kib = 0;
    int processes = 0;
};

ProcessFigures measure_process_tree(int root_pid);
// The same without the given descendants and theirs (helpers that a benchmark started itself).
ProcessFigures measure_process_tree(int root_pid, const std::set<int>& left_out);

}  // namespace pelmora::test
