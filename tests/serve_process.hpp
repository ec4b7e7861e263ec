// Starts the built program in the background, waits for its log lines, and stops it with a signal,
// for tests that talk to the running server.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "program_process.hpp"

namespace corvantis::testing {

class RunningProgram {
  public:
    RunningProgram(const std::vector<std::string>& args,
                   const std::vector<std::pair<std::string, std::string>>& env) {
        int out_pipe[2];
        int err_pipe[2];
        if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out_pipe[1], 1);
            ::dup2(err_pipe[1], 2);
            for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
            std::vector<char*> argv;
            std::string binary = CORVANTIS_BINARY;
            argv.push_back(binary.data());
            std::vector<std::string> copy = args;
            for (std::string& arg : copy) argv.push_back(arg.data());
            argv.push_back(nullptr);
            ::execv(binary.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        reader_ = std::thread([this, out = out_pipe[0], err = err_pipe[0]] { read_output(out, err); });
    }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;
    ~RunningProgram() {
        if (pid_ > 0 && !waited_) {
            ::kill(pid_, SIGKILL);
            finish(std::chrono::seconds(5));
        }
    }

    // True once standard output holds `text` (false after `limit`, or when the program ended first).
    bool wait_for(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            return out_.find(text) != std::string::npos || ended_;
        }) && out_.find(text) != std::string::npos;
    }

    // Sends `signal` without waiting for the end.
    void send_signal(int signal) const { ::kill(pid_, signal); }

    // Sends `signal` and waits for the end; the exit code is -1 when it did not end in time.
    ProgramResult stop(int signal, std::chrono::seconds limit = std::chrono::seconds(15)) {
        ::kill(pid_, signal);
        return finish(limit);
    }

    // Waits for the program to end by itself.
    ProgramResult finish(std::chrono::seconds limit = std::chrono::seconds(15)) {
        ProgramResult result;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                status = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        waited_ = true;
        if (reader_.joinable()) reader_.join();
        if (status != -1 && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
        std::lock_guard lock(mutex_);
        result.out = out_;
        result.err = err_;
        return result;
    }

    std::string out() const {
        std::lock_guard lock(mutex_);
        return out_;
    }

  private:
    void read_output(int out, int err) {
        pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
        int open = 2;
        while (open > 0) {
            if (::poll(fds, 2, 100) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
                std::string chunk;
                if (!read_polled_pipe(fds[i], chunk)) {
                    --open;
                    continue;
                }
                std::lock_guard lock(mutex_);
                (i == 0 ? out_ : err_) += chunk;
                changed_.notify_all();
            }
        }
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    pid_t pid_ = -1;
    bool waited_ = false;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    std::string err_;
    bool ended_ = false;
};

// A test that starts the program with a configuration of its own in a scratch directory (also its
// ProgramData, so generated TLS files land there), on a free loopback port: the first program binds
// port 0 and its log says which port it got; later starts of the same test ask for that one.
class ServeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = std::filesystem::temp_directory_path() /
               (std::string("corvantis-serve-") + info->name() + "-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Starts the program with a configuration whose network section gets `network` (JSON members
    // without braces) besides the port, and `rest` as further top-level members.
    std::unique_ptr<RunningProgram> start(const std::string& network, const std::string& rest = "",
                                          const std::string& log = "info") {
        std::string text = "{\"network\":{\"port\":" + std::to_string(port_);
        if (!network.empty()) text += "," + network;
        text += "}";
        if (!rest.empty()) text += "," + rest;
        text += "}";
        const std::filesystem::path path = dir_ / "config.json";
        std::ofstream(path) << text;
        auto program = std::make_unique<RunningProgram>(
            std::vector<std::string>{"--config", path.string()},
            std::vector<std::pair<std::string, std::string>>{
                {"ProgramData", dir_.string()}, {"CORVANTIS_LOG", log}, {"NO_COLOR", "1"}});
        if (port_ == 0 && program->wait_for(kServing)) port_ = logged_port(program->out(), kServing);
        return program;
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    static constexpr const char* kServing = "Starting server on ";

    std::filesystem::path dir_;
    unsigned short port_ = 0;  // 0 until the first program has bound its port
};

}  // namespace corvantis::testing
