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
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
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
    bool stop_when_serving = false;        // or once GET /health answers 200 on the port it listens on
    bool stdout_reader_gone = false;       // stdout is a pipe whose reader closed before the start
    int stop_signal = SIGINT;
    std::chrono::seconds timeout{20};
};

// The port of the address the program logged right after `marker` ("Starting server on " for the
// HTTP listener, "Starting MCP server addr=" for the MCP one), 0 when there is no such line. A
// program configured with port 0 binds a free port and says which: runs side by side never clash.
inline unsigned short logged_port(const std::string& out, const std::string& marker) {
    std::size_t at = out.find(marker);
    if (at == std::string::npos) return 0;
    at += marker.size();
    if (at < out.size() && out[at] == '"') ++at;
    const std::size_t end = out.find_first_of(" \"\n", at);
    const std::string address = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const std::size_t colon = address.rfind(':');
    if (colon == std::string::npos) return 0;
    unsigned port = 0;
    for (std::size_t i = colon + 1; i < address.size(); ++i) {
        if (address[i] < '0' || address[i] > '9' || port > 65535) return 0;
        port = port * 10 + static_cast<unsigned>(address[i] - '0');
    }
    return port <= 65535 ? static_cast<unsigned short>(port) : 0;
}

// The TCP port process `pid` listens on, from its descriptors and the kernel's socket tables; 0
// while it listens on none. For a program whose output cannot be read.
inline unsigned short listening_port(pid_t pid) {
    std::set<std::string> sockets;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
        std::error_code link_ec;
        const std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
        if (target.starts_with("socket:[")) sockets.insert(target.substr(8, target.size() - 9));
    }
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        std::ifstream in("/proc/" + std::to_string(pid) + table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
            std::istringstream fields(line);
            std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state != "0A" || !sockets.contains(inode)) continue;  // 0A: listening
            return static_cast<unsigned short>(std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16));
        }
    }
    return 0;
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
        child.signalled = run.stop_after.empty() && !run.stop_when_serving;
        child.deadline = started + run.timeout;
    }
    const auto ready = [&](std::size_t c) {
        if (runs[c].stop_when_serving) {
            const unsigned short port = listening_port(children[c].pid);
            return port != 0 && health_answers(port);
        }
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
