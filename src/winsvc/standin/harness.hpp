// The SCM harness: plays the service control manager for services installed in a stand-in
// directory. It starts a service's registered command line with a control socket, sends controls,
// keeps the service state in the model, records every status report, and answers the control
// requests of other processes (an uninstalling command) on <dir>/scm.sock.
#pragma once
#ifndef _WIN32

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "winsvc/os.hpp"
#include "winsvc/standin/model.hpp"

namespace corvantis::winsvc::standin {

class ScmHarness {
  public:
    explicit ScmHarness(std::filesystem::path dir);
    ~ScmHarness();
    ScmHarness(const ScmHarness&) = delete;
    ScmHarness& operator=(const ScmHarness&) = delete;

    // Starts the installed service NAME (StartService); the error when it cannot.
    std::expected<void, std::string> start(const std::string& name);
    // Sends a control and returns the handler's answer (1062 when the service does not run).
    std::uint32_t control(const std::string& name, std::uint32_t code);
    // Waits until the service reported `state`; false after `limit`.
    bool wait_for_state(const std::string& name, std::uint32_t state, std::chrono::milliseconds limit);
    // Waits for the service process to end and returns its exit code (nothing after `limit`).
    std::optional<int> wait_for_exit(const std::string& name, std::chrono::milliseconds limit);

    std::vector<ServiceStatus> reports(const std::string& name);
    // What the service process wrote to its inherited standard output and error.
    std::string output(const std::string& name);
    // The name the process gave StartServiceCtrlDispatcherW.
    std::string dispatched_name(const std::string& name);

  private:
    struct Running;
    void read_service(Running* running);
    void handle_line(Running* running, const std::string& line);
    void serve_requests();
    void set_model_state(const std::string& name, std::uint32_t state);

    std::filesystem::path dir_;
    Store store_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::unique_ptr<Running>> running_;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::thread server_;
};

}  // namespace corvantis::winsvc::standin

#endif
