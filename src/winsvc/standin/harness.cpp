// The SCM harness: processes, control sockets and the request socket of other processes.
#ifndef _WIN32
#include "winsvc/standin/harness.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "winsvc/command_line.hpp"
#include "winsvc/standin/standin_os.hpp"

// The process environment, copied into every spawned service except for any control-pipe variable
// it already holds.
extern char** environ;

namespace corvantis::winsvc::standin {

namespace {

// Appends a newline and writes until the whole text is out, retrying after EINTR and resuming
// after short writes; any other error, or a zero-byte write, drops the rest of the line.
void send_line(int fd, const std::string& line) {
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Splits on spaces and parses each word with base 0, so " 4  0x7 010" yields {4, 7, 8}; a word
// that is not a number becomes 0.
std::vector<std::uint32_t> numbers(const std::string& text) {
    std::vector<std::uint32_t> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        const std::size_t start = i;
        while (i < text.size() && text[i] != ' ') ++i;
        if (start < i) out.push_back(static_cast<std::uint32_t>(std::strtoul(text.substr(start, i - start).c_str(), nullptr, 0)));
    }
    return out;
}

}  // namespace

// One record per started service; fields the reader thread writes and callers read are guarded by
// mutex_. exit_code stays empty while the process lives, and pid becomes -1 once it is reaped.
struct ScmHarness::Running {
    std::string name;
    pid_t pid = -1;
    int control_fd = -1;
    int out_fd = -1;
    std::string output;
    // Empty until the process sends its "dispatch" line; control() refuses to send before then.
    std::string dispatched;
    std::vector<ServiceStatus> reports;
    // Answers in arrival order; control() finds its own by the count taken before it sent.
    std::vector<std::uint32_t> answers;
    std::optional<int> exit_code;
    std::thread reader;
};

// With SIGPIPE ignored, a write to a service that closed its control socket fails inside send_line
// instead of ending the harness.
ScmHarness::ScmHarness(std::filesystem::path dir) : dir_(std::move(dir)), store_(dir_) {
    ::signal(SIGPIPE, SIG_IGN);
    const std::filesystem::path socket_path = dir_ / "scm.sock";
    // A socket file left by an earlier harness would make bind fail, so it is removed first.
    std::filesystem::remove(socket_path);
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 8);
    // This pipe is only the shutdown signal for serve_requests; when it cannot be made, both ends
    // are -1 and the destructor writes nothing to it.
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) stop_pipe_[0] = stop_pipe_[1] = -1;
    server_ = std::thread([this] { serve_requests(); });
}

// The request server is stopped and joined before the services are taken, because a pending
// request may be inside control(), which uses running_ and mutex_.
ScmHarness::~ScmHarness() {
    if (stop_pipe_[1] >= 0) send_line(stop_pipe_[1], "stop");
    server_.join();
    ::close(listen_fd_);
    std::filesystem::remove(dir_ / "scm.sock");
    // Records are moved out under the lock and killed and joined without it, since each reader
    // thread takes mutex_ while it finishes.
    std::map<std::string, std::unique_ptr<Running>> running;
    {
        const std::lock_guard lock(mutex_);
        running.swap(running_);
    }
    for (auto& [name, r] : running) {
        // Killing the process closes its ends of the control socket and output pipe, so read_both
        // in the reader returns and the join completes.
        if (r->pid > 0) ::kill(r->pid, SIGKILL);
        if (r->reader.joinable()) r->reader.join();
    }
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
}

// Changes only a service present in the model; an unknown name is ignored.
void ScmHarness::set_model_state(const std::string& name, std::uint32_t state) {
    store_.with([&](Model& model) {
        if (auto it = model.services.find(name); it != model.services.end()) it->second.state = state;
    });
}

// Looks up the registered command line, refuses while an earlier process of the service still
// runs, spawns the command with stdin from /dev/null, stdout and stderr into one pipe and the
// control socket as fd 3, then hands both descriptors to a reader thread.
std::expected<void, std::string> ScmHarness::start(const std::string& name) {
    auto binary = store_.with([&](Model& model) -> std::optional<std::string> {
        auto it = model.services.find(name);
        if (it == model.services.end()) return std::nullopt;
        return it->second.binary_path;
    });
    if (!binary) return std::unexpected(std::string("the service is not installed"));
    {
        const std::lock_guard lock(mutex_);
        // A finished earlier run is erased after its reader is joined, so its reports and output
        // are gone once the service starts again.
        if (auto it = running_.find(name); it != running_.end()) {
            if (!it->second->exit_code) return std::unexpected(std::string("the service is already running"));
            if (it->second->reader.joinable()) it->second->reader.join();
            running_.erase(it);
        }
    }
    // words[0] goes to posix_spawn as the program path, with no PATH search.
    std::vector<std::string> words = split_command_line(*binary);
    int control[2];
    int out[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        return std::unexpected(std::string("cannot create the control socket"));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    constexpr int kChildControlFd = 3;
    posix_spawn_file_actions_adddup2(&actions, control[1], kChildControlFd);  // dup2 clears close-on-exec
    std::vector<std::string> env_words;
    for (char** e = environ; *e != nullptr; ++e) {
        // Any inherited control-pipe variable is dropped, so the child sees only the one naming fd
        // 3.
        if (!std::string_view(*e).starts_with(kScmPipeVariable)) env_words.emplace_back(*e);
    }
    env_words.push_back(fmt::format("{}={}", kScmPipeVariable, kChildControlFd));
    env_words.push_back(fmt::format("{}={}", kStandinDirVariable, dir_.string()));
    std::vector<char*> envp;
    // envp and argv point into env_words and words, which must stay alive until posix_spawn
    // returns.
    for (std::string& w : env_words) envp.push_back(w.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, words[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(control[1]);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(control[0]);
        ::close(out[0]);
        return std::unexpected(fmt::format("cannot start {}: {}", words[0], std::strerror(spawned)));
    }
    // The record enters the map before the reader starts; r stays valid because the map owns the
    // record until it is erased or the harness ends.
    auto running = std::make_unique<Running>();
    running->name = name;
    running->pid = pid;
    running->control_fd = control[0];
    running->out_fd = out[0];
    Running* r = running.get();
    {
        const std::lock_guard lock(mutex_);
        running_[name] = std::move(running);
    }
    // The model shows state 2 from the spawn until the process reports a state of its own.
    set_model_state(name, 2);
    r->reader = std::thread([this, r] { read_service(r); });
    return {};
}

// Runs on the service's own thread until both the control socket and the output pipe close, then
// reaps the process, marks the model stopped, records the exit code and wakes every waiter.
void ScmHarness::read_service(Running* r) {
    std::string buffer;
    // Index 0 is the control socket, index 1 the output pipe. Output is kept as raw text; control
    // text is cut into lines, and a trailing piece without a newline waits in buffer for the next
    // chunk.
    read_both(r->control_fd, r->out_fd, [&](int i, std::string_view chunk) {
        if (i == 1) {
            const std::lock_guard lock(mutex_);
            r->output.append(chunk);
            return;
        }
        buffer.append(chunk);
        for (std::size_t eol; (eol = buffer.find('\n')) != std::string::npos;) {
            const std::string line = buffer.substr(0, eol);
            buffer.erase(0, eol + 1);
            handle_line(r, line);
        }
    });
    int status = 0;
    while (::waitpid(r->pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(r->control_fd);
    ::close(r->out_fd);
    // A process that ends without reporting SERVICE_STOPPED is stopped all the same.
    set_model_state(r->name, 1);
    {
        const std::lock_guard lock(mutex_);
        // A process ended by a signal is recorded with exit code -1.
        r->exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r->pid = -1;
    }
    changed_.notify_all();
}

// "dispatch NAME" records the dispatcher name and answers "start"; "status" with six numbers sets
// the model state to the first and appends a report; "answer N" appends a control answer. Any
// other line is ignored but still wakes the waiters.
void ScmHarness::handle_line(Running* r, const std::string& line) {
    if (line.starts_with("dispatch ")) {
        {
            const std::lock_guard lock(mutex_);
            r->dispatched = line.substr(9);
        }
        send_line(r->control_fd, "start");
    } else if (line.starts_with("status ")) {
        const auto v = numbers(line.substr(7));
        // A status line with any other count of numbers changes neither the model nor the reports.
        if (v.size() == 6) {
            set_model_state(r->name, v[0]);
            const std::lock_guard lock(mutex_);
            r->reports.push_back({0x10, v[0], v[1], v[2], v[3], v[4], v[5]});
        }
    } else if (line.starts_with("answer ")) {
        const std::lock_guard lock(mutex_);
        r->answers.push_back(static_cast<std::uint32_t>(std::strtoul(line.c_str() + 7, nullptr, 10)));
    }
    changed_.notify_all();
}

// Sends "control CODE" and waits up to 30 seconds for a new answer or the process's end; wait_for
// releases mutex_ meanwhile so the reader can store the answer.
std::uint32_t ScmHarness::control(const std::string& name, std::uint32_t code) {
    std::unique_lock lock(mutex_);
    auto it = running_.find(name);
    if (it == running_.end() || it->second->exit_code || it->second->dispatched.empty()) return kErrorServiceNotActive;
    Running* r = it->second.get();
    const std::size_t before = r->answers.size();
    send_line(r->control_fd, fmt::format("control {}", code));
    if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return r->answers.size() > before || r->exit_code; }))
        return 1053;  // ERROR_SERVICE_REQUEST_TIMEOUT
    if (r->answers.size() > before) return r->answers[before];
    return 0;  // the handler ended the process while answering
}

// Only the last report counts, so a state that was reported and then replaced no longer satisfies
// the wait; a service never started waits out the whole limit.
bool ScmHarness::wait_for_state(const std::string& name, std::uint32_t state, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
        auto it = running_.find(name);
        if (it == running_.end()) return false;
        const auto& reports = it->second->reports;
        return !reports.empty() && reports.back().current_state == state;
    });
}

// A finished run stays in the map until the next start, so this returns an earlier exit code at
// once.
std::optional<int> ScmHarness::wait_for_exit(const std::string& name, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    std::optional<int> code;
    changed_.wait_for(lock, limit, [&] {
        auto it = running_.find(name);
        if (it != running_.end()) code = it->second->exit_code;
        return code.has_value();
    });
    return code;
}

// Like output and dispatched_name below, returns a copy taken under the lock, or an empty value
// for a name never started.
std::vector<ServiceStatus> ScmHarness::reports(const std::string& name) {
    const std::lock_guard lock(mutex_);
    auto it = running_.find(name);
    return it == running_.end() ? std::vector<ServiceStatus>() : it->second->reports;
}

std::string ScmHarness::output(const std::string& name) {
    const std::lock_guard lock(mutex_);
    auto it = running_.find(name);
    return it == running_.end() ? std::string() : it->second->output;
}

std::string ScmHarness::dispatched_name(const std::string& name) {
    const std::lock_guard lock(mutex_);
    auto it = running_.find(name);
    return it == running_.end() ? std::string() : it->second->dispatched;
}

// Serves one request per connection, one connection at a time: reads a line "control NAME CODE"
// byte by byte and replies with control()'s result as a decimal line. Ends when the stop pipe
// becomes readable.
void ScmHarness::serve_requests() {
    while (true) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept is skipped and polling resumes.
        if (fd < 0) continue;
        std::string line;
        char c = 0;
        while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
        // "control NAME CODE"
        if (line.starts_with("control ")) {
            const std::string rest = line.substr(8);
            // The code is taken after the last space, so a name with spaces still parses: "control
            // My Svc 1" gives name "My Svc" and code 1.
            const auto space = rest.rfind(' ');
            const std::string name = rest.substr(0, space);
            const auto code = static_cast<std::uint32_t>(std::strtoul(rest.c_str() + space + 1, nullptr, 10));
            send_line(fd, std::to_string(control(name, code)));
        }
        ::close(fd);
    }
}

}  // namespace corvantis::winsvc::standin
#endif
