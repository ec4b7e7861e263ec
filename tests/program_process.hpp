// Runs the built program as a child process with its own environment and captures its output.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace corvantis::testing {

struct ProgramResult {
    int exit_code = -1;  // -1 when the process did not exit normally
    std::string out;
    std::string err;
};

struct ProgramRun {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;  // set in the child on top of ours
    std::string stop_after;                                // send `stop_signal` once stdout holds this
    std::string watch_file;                                // look for `stop_after` in this file instead
    unsigned short stop_when_serving = 0;  // or once GET /health on this loopback port answers 200
    bool stdout_reader_gone = false;       // stdout is a pipe whose reader closed before the start
    int stop_signal = SIGINT;
    std::chrono::seconds timeout{20};
};

// A loopback port that was free a moment ago, so that runs started side by side do not clash.
inline unsigned short free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// One read from a polled pipe that has data or was hung up: its bytes in `chunk`, or false once
// the pipe has ended (it is then closed and marked so poll skips it).
inline bool read_polled_pipe(pollfd& fd, std::string& chunk) {
    char buffer[4096];
    const ssize_t got = ::read(fd.fd, buffer, sizeof buffer);
    if (got <= 0) {
        ::close(fd.fd);
        fd.fd = -1;
        return false;
    }
    chunk.assign(buffer, static_cast<std::size_t>(got));
    return true;
}

// True when GET /health on the loopback `port` answers 200.
inline bool health_answers(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string request = "GET /health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            char buffer[256];
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got > 0) answer.assign(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    return answer.starts_with("HTTP/1.1 200 ");
}

inline std::string watched_text(const ProgramRun& run, const ProgramResult& result) {
    if (run.watch_file.empty()) return result.out;
    std::string text;
    const int fd = ::open(run.watch_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return text;
}

// Runs several programs side by side: all are started before any is waited for. Results come in
// the order of `runs`.
inline std::vector<ProgramResult> run_programs(const std::vector<ProgramRun>& runs) {
    struct Child {
        pid_t pid = -1;
        pollfd fds[2] = {{-1, POLLIN, 0}, {-1, POLLIN, 0}};
        int open = 0;
        bool signalled = false;
        bool killed = false;
        bool reaped = false;
        int status = 0;
        std::chrono::steady_clock::time_point deadline;
    };
    std::vector<ProgramResult> results(runs.size());
    std::vector<Child> children(runs.size());
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t c = 0; c < runs.size(); ++c) {
        const ProgramRun& run = runs[c];
        int out_pipe[2];
        int err_pipe[2];
        if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) continue;
        if (run.stdout_reader_gone) {
            ::close(out_pipe[0]);
            out_pipe[0] = -1;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            // As a shell starts it, whatever this test process ignores.
            ::signal(SIGPIPE, SIG_DFL);
            ::dup2(out_pipe[1], 1);
            ::dup2(err_pipe[1], 2);
            for (const auto& [name, value] : run.env) ::setenv(name.c_str(), value.c_str(), 1);
            std::vector<char*> argv;
            std::string binary = CORVANTIS_BINARY;
            argv.push_back(binary.data());
            std::vector<std::string> args = run.args;
            for (std::string& arg : args) argv.push_back(arg.data());
            argv.push_back(nullptr);
            ::execv(binary.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        Child& child = children[c];
        child.pid = pid;
        child.fds[0].fd = out_pipe[0];
        child.fds[1].fd = err_pipe[0];
        child.open = out_pipe[0] < 0 ? 1 : 2;
        child.signalled = run.stop_after.empty() && run.stop_when_serving == 0;
        child.deadline = started + run.timeout;
    }
    const auto ready = [&](std::size_t c) {
        if (runs[c].stop_when_serving != 0) return health_answers(runs[c].stop_when_serving);
        return watched_text(runs[c], results[c]).find(runs[c].stop_after) != std::string::npos;
    };
    // A program that sends its output to a log file closes both pipes early: keep watching it
    // until the stop signal has gone out, or until it has ended by itself.
    const auto watching = [](const Child& child) {
        return child.pid > 0 && !child.killed && !child.reaped && (child.open > 0 || !child.signalled);
    };
    while (std::any_of(children.begin(), children.end(), watching)) {
        std::vector<pollfd> fds;
        for (const Child& child : children) {
            if (!watching(child)) continue;
            for (const pollfd& fd : child.fds) {
                if (fd.fd >= 0) fds.push_back(fd);
            }
        }
        ::poll(fds.data(), fds.size(), 50);
        for (std::size_t c = 0; c < children.size(); ++c) {
            Child& child = children[c];
            if (!watching(child)) continue;
            if (std::chrono::steady_clock::now() > child.deadline) {
                ::kill(child.pid, SIGKILL);
                child.killed = true;
                continue;
            }
            for (int i = 0; i < 2; ++i) {
                if (child.fds[i].fd < 0) continue;
                const auto polled = std::find_if(fds.begin(), fds.end(),
                                                 [&](const pollfd& fd) { return fd.fd == child.fds[i].fd; });
                if (polled == fds.end() || (polled->revents & (POLLIN | POLLHUP)) == 0) continue;
                std::string chunk;
                if (!read_polled_pipe(child.fds[i], chunk)) {
                    --child.open;
                    continue;
                }
                (i == 0 ? results[c].out : results[c].err) += chunk;
            }
            if (!child.signalled && ready(c)) {
                ::kill(child.pid, runs[c].stop_signal);
                child.signalled = true;
            }
            if (child.open == 0 && !child.signalled)
                child.reaped = ::waitpid(child.pid, &child.status, WNOHANG) == child.pid;
        }
    }
    for (std::size_t c = 0; c < children.size(); ++c) {
        Child& child = children[c];
        for (pollfd& fd : child.fds) {
            if (fd.fd >= 0) ::close(fd.fd);
        }
        if (child.pid <= 0) continue;
        if (!child.reaped) ::waitpid(child.pid, &child.status, 0);
        if (WIFEXITED(child.status)) results[c].exit_code = WEXITSTATUS(child.status);
    }
    return results;
}

inline ProgramResult run_program(const ProgramRun& run) {
    return run_programs({run}).front();
}

}  // namespace corvantis::testing
