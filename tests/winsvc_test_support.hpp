// Fixtures for the service host's tests: a fake clock, a stand-in machine in a scratch directory
// (ProgramData, SystemRoot, the executable) and recorded thread starts.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tls_test_support.hpp"
#include "winsvc/os.hpp"
#include "winsvc/standin/standin_os.hpp"

namespace corvantis::testing {

// Time moves only when someone sleeps; hooks run once their instant has come.
class FakeClock : public winsvc::Clock {
  public:
    time_point now() override { return now_; }
    void sleep(std::chrono::milliseconds duration) override {
        now_ += duration;
        slept_ += duration;
        for (auto it = hooks_.begin(); it != hooks_.end();) {
            if (it->first <= now_) {
                auto hook = std::move(it->second);
                it = hooks_.erase(it);
                hook();
            } else {
                ++it;
            }
        }
    }
    void at(std::chrono::milliseconds offset, std::function<void()> hook) {
        hooks_.emplace(start_ + offset, std::move(hook));
    }
    std::chrono::milliseconds slept() const { return slept_; }

  private:
    time_point start_{};
    time_point now_{};
    std::chrono::milliseconds slept_{0};
    std::multimap<time_point, std::function<void()>> hooks_;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// A machine for the stand-in: <scratch>/ProgramData, <scratch>/Windows and the program in
// <scratch>/bin. The model lives in memory unless `shared` puts it in <scratch>/standin.
struct StandinMachine {
    explicit StandinMachine(bool shared = false)
        : program_data(scratch.path() / "ProgramData"),
          windows(scratch.path() / "Windows"),
          executable(scratch.path() / "bin" / "corvantis"),
          store_dir(scratch.path() / "standin"),
          program_data_env("ProgramData", program_data.string()),
          system_root_env("SystemRoot", windows.string()),
          os(shared ? std::optional<std::filesystem::path>(store_dir) : std::nullopt) {
        std::filesystem::create_directories(program_data);
        std::filesystem::create_directories(windows / "System32");
        std::filesystem::create_directories(executable.parent_path());
        std::filesystem::create_directories(store_dir);
    }
    std::filesystem::path log_dir() const { return program_data / "tesmerwand" / "logs"; }
    std::filesystem::path tls_dir(const std::string& name) const { return program_data / "tesmerwand" / (name + "-tls"); }
    winsvc::standin::Model model() {
        return os.store().with([](winsvc::standin::Model& m) { return m; });
    }
    void fail(const std::string& call, std::uint32_t code, std::uint32_t nth = 0) {
        os.store().with([&](winsvc::standin::Model& m) { m.faults.push_back({call, code, nth}); });
    }

    ScratchDir scratch;
    std::filesystem::path program_data;
    std::filesystem::path windows;
    std::filesystem::path executable;
    std::filesystem::path store_dir;
    ScopedEnv program_data_env;
    ScopedEnv system_root_env;
    winsvc::standin::StandinOs os;
};

}  // namespace corvantis::testing
