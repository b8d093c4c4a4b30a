/*
 * Adds up CPU time and proportional memory over a process tree read from /proc. tree() reads every
 * process's parent once and grows a set from the root; the measuring function then reads each
 * member again, so a process that ended in between adds nothing.
 */
#include "tests/support/process_figures.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace pelmora::test {
namespace {

// The fields of /proc/<pid>/stat after the command name, which may hold spaces.
std::vector<std::string> stat_fields(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name itself may hold ')', so the last one counts: in "7 (a) b) S 1" the fields start at
    // "S", two characters after it.
    const auto close = text.rfind(')');
    std::vector<std::string> fields;
    if (close == std::string::npos) return fields;
    std::istringstream rest(text.substr(close + 2));
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

std::set<int> tree(int root, const std::set<int>& left_out) {
    std::map<int, int> parent;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto fields = stat_fields(std::stoi(name));
        if (fields.size() > 1) parent[std::stoi(name)] = std::stoi(fields[1]);
    }
    std::set<int> members{root};
    // The map runs in pid order and a child may have a lower pid than its parent, so passes repeat
    // until one adds nothing. With root 50, 60 under 50 and 55 under 60, the first pass adds 60
    // and the second 55. A left-out pid is not inserted, so its descendants are not reached
    // through it.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, ppid] : parent) {
            if (left_out.count(pid) == 0 && members.count(ppid) != 0 && members.insert(pid).second) grew = true;
        }
    }
    return members;
}

}  // namespace

ProcessFigures measure_process_tree(int root_pid) { return measure_process_tree(root_pid, {}); }

ProcessFigures measure_process_tree(int root_pid, const std::set<int>& left_out) {
    ProcessFigures figures;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (const int pid : tree(root_pid, left_out)) {
        const auto fields = stat_fields(pid);
        if (fields.size() < 13) continue;
        // utime and stime: the 14th and 15th fields of the line, 12th and 13th after the name
        figures.cpu_seconds += (std::stod(fields[11]) + std::stod(fields[12])) / tick;
        std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
        for (std::string line; std::getline(rollup, line);) {
            if (line.rfind("Pss:", 0) == 0) figures.pss_kib += std::stoll(line.substr(4));
        }
        ++figures.processes;
    }
    return figures;
}

}  // namespace pelmora::test
