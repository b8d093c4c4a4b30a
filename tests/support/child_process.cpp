/*
 * Runs programs with fork and execv, their output going to temporary files, and reads /proc to
 * find and recognise the processes below one. The constructor starts the child; wait_for_output
 * and finish both poll for its exit, and whichever collects it stores the result and sets
 * finished_, so the child is not waited for again. The destructor ends a child that is still
 * running before it removes the files. Marks from process_tree can be given to still_running later
 * to see which processes are left.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace pelmora::test {
namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as empty text; read_stat then finds no ')' and gives
    // none.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string temp_file(const char* stem) {
    std::string pattern = std::string("/tmp/pelmora-child-") + stem + "-XXXXXX";
    // mkstemp writes the chosen name into pattern and creates the file, which stays after the
    // close, so the child can open it without O_CREAT.
    const int fd = mkstemp(pattern.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    close(fd);
    return pattern;
}

}  // namespace

ChildProcess::ChildProcess(const ProcessSpec& launch) : out_path_(temp_file("out")), err_path_(temp_file("err")) {
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        const int out = open(out_path_.c_str(), O_WRONLY | O_TRUNC);
        const int err = open(err_path_.c_str(), O_WRONLY | O_TRUNC);
        const int in = open("/dev/null", O_RDONLY);
        // _exit skips the exit handlers and the unflushed stdio buffers copied from the parent.
        // The parent sees a failed start as status 127, just like a program that itself exits with
        // 127.
        if (out < 0 || err < 0 || in < 0) _exit(127);
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        for (const auto& [name, value] : launch.env) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
        // Done before execv, so a relative program path is looked up from the new directory.
        if (!launch.working_directory.empty() && chdir(launch.working_directory.c_str()) != 0) _exit(127);
        std::vector<char*> args;
        for (const auto& a : launch.argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
}

ChildProcess::~ChildProcess() {
    // With no time allowed, finish still checks once, so a child that has already exited is
    // collected without being killed.
    if (!finished_) finish(std::chrono::milliseconds(0));
    unlink(out_path_.c_str());
    unlink(err_path_.c_str());
}

std::string ChildProcess::current_output() const { return slurp(out_path_); }

bool ChildProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (current_output().find(text) != std::string::npos) return true;
        int status = 0;
        if (!finished_ && waitpid(pid_, &status, WNOHANG) == pid_) {
            finished_ = true;
            result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            // Read again after the exit: the child may have written the text between the search
            // above and its end.
            result_.out = slurp(out_path_);
            result_.err = slurp(err_path_);
            return result_.out.find(text) != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

ProcessResult ChildProcess::finish(std::chrono::milliseconds timeout) {
    if (finished_) return result_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    bool exited = false;
    while (true) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            exited = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!exited) {
        // The signal goes to this process alone, not to its descendants. The blocking wait after
        // it leaves no zombie.
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    finished_ = true;
    // A child that exits by itself between the last check and the kill still counts as timed out,
    // so its status is -1.
    result_.status = (exited && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    result_.out = slurp(out_path_);
    result_.err = slurp(err_path_);
    return result_;
}

ProcessResult run_process(const ProcessSpec& launch, std::chrono::milliseconds timeout) {
    ChildProcess child(launch);
    return child.finish(timeout);
}

namespace {

// What /proc/PID/stat says of a process: its state, parent and start time; none when it is gone.
struct ProcessStat {
    char state = '?';
    pid_t parent = -1;
    unsigned long long start = 0;
};

std::optional<ProcessStat> read_stat(pid_t pid) {
    std::string text;
    try {
        text = slurp("/proc/" + std::to_string(pid) + "/stat");
    } catch (const std::ios_base::failure&) {
        // The process ended between opening its file and reading it (ESRCH).
        return std::nullopt;
    }
    // The command's name stands in parentheses and may hold any character: the fields follow the last ')'.
    const std::size_t end = text.rfind(')');
    if (end == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(end + 1));
    ProcessStat stat;
    std::string skipped;
    // State and parent are fields 3 and 4, so the loop skips fields 5 to 21. For "42 (my app) S 7
    // ..." they are S and 7.
    fields >> stat.state >> stat.parent;
    for (int field = 5; field < 22; ++field) fields >> skipped;  // the 22nd field is the start time
    if (!(fields >> stat.start)) return std::nullopt;
    return stat;
}

}  // namespace

std::vector<ProcessMark> process_tree(pid_t pid) {
    std::map<pid_t, std::vector<pid_t>> children;
    std::map<pid_t, unsigned long long> starts;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t id = static_cast<pid_t>(std::stol(name));
        // A process that ends during the scan is simply left out, as the listing is not taken at
        // one instant.
        if (const std::optional<ProcessStat> stat = read_stat(id)) {
            children[stat->parent].push_back(id);
            starts[id] = stat->start;
        }
    }
    std::vector<ProcessMark> tree;
    if (!starts.contains(pid)) return tree;
    std::vector<pid_t> pending{pid};
    while (!pending.empty()) {
        const pid_t next = pending.back();
        pending.pop_back();
        tree.push_back({next, starts[next]});
        // The last one added is taken first: if 10 has children 11 and 12, listed in that order,
        // and 11 has 13, the tree is 10, 12, 11, 13.
        for (const pid_t child : children[next]) pending.push_back(child);
    }
    return tree;
}

bool still_running(const ProcessMark& process) {
    const std::optional<ProcessStat> stat = read_stat(process.pid);
    // An id alone is not enough: if 500 was marked with start 9000 and now shows 9500, it belongs
    // to another process and the marked one has ended.
    return stat && stat->start == process.start && stat->state != 'Z' && stat->state != 'X';
}

}  // namespace pelmora::test
