#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace pelmora::test {
namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string temp_file(const char* stem) {
    std::string pattern = std::string("/tmp/pelmora-child-") + stem + "-XXXXXX";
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
        if (!launch.working_directory.empty() && chdir(launch.working_directory.c_str()) != 0) _exit(127);
        std::vector<char*> args;
        for (const auto& a : launch.argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
}

ChildProcess::~ChildProcess() {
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
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    finished_ = true;
    result_.status = (exited && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    result_.out = slurp(out_path_);
    result_.err = slurp(err_path_);
    return result_;
}

ProcessResult run_process(const ProcessSpec& launch, std::chrono::milliseconds timeout) {
    ChildProcess child(launch);
    return child.finish(timeout);
}

}  // namespace pelmora::test
