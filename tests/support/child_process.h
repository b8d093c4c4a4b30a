#pragma once

// Runs real child processes for tests (POSIX): arguments, environment changes, captured
// standard output and error, exit status.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pelmora::test {

struct ProcessSpec {
    std::vector<std::string> argv;                          // argv[0] is the program path
    std::map<std::string, std::optional<std::string>> env;  // nullopt removes the variable
    std::string working_directory;                          // empty: the current one
};

struct ProcessResult {
    int status = -1;  // exit status, or -1 when killed by a signal or timed out
    std::string out;
    std::string err;
};

// A started child whose output goes to temporary files.
class ChildProcess {
public:
    explicit ChildProcess(const ProcessSpec& launch);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Waits until the standard output contains `text`; false after the timeout or on exit.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);
    // Waits for the exit and collects the output; kills the child after the timeout.
    ProcessResult finish(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    pid_t pid() const { return pid_; }
    std::string current_output() const;

private:
    pid_t pid_ = -1;
    std::string out_path_;
    std::string err_path_;
    bool finished_ = false;
    ProcessResult result_;
};

ProcessResult run_process(const ProcessSpec& launch, std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A process as the system shows it now: its id and the time it started, which together name it
// also once the id has gone to another process.
struct ProcessMark {
    pid_t pid = -1;
    unsigned long long start = 0;
    bool operator==(const ProcessMark&) const = default;
};
// The process and every process below it, as they are now; empty when it is gone.
std::vector<ProcessMark> process_tree(pid_t pid);
// Whether that process still runs (a zombie has ended).
bool still_running(const ProcessMark& process);

}  // namespace pelmora::test
