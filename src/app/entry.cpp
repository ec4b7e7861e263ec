// Process entry and the runtime: a thread pool over one io_context that runs the main body.
#include "app/entry.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include "app/main_body.hpp"
#include "app/service_stand_in.hpp"
#include "platform/log_file.hpp"
#include "platform/std_output.hpp"
#include "platform/system_info.hpp"

namespace corvantis::app {

namespace {

// Starts count threads that all run the same io_context. If creating a thread throws
// std::system_error, the process ends with code 1 before the main body's result is awaited.
void start_workers(boost::asio::io_context& io, unsigned count, std::vector<std::thread>& threads) {
    try {
        for (unsigned i = 0; i < count; ++i) {
            threads.emplace_back([&io] {
                // Names each worker thread. "corvantis-rt" is 12 characters, which fits the
                // 15-character limit pthread_setname_np has on Linux.
                pthread_setname_np(pthread_self(), "corvantis-rt");
                io.run();
            });
        }
    } catch (const std::system_error& e) {
        platform::write_stderr(
            fmt::format("Error: failed to build the asynchronous runtime: {}\n", e.what()));
        platform::exit_process(1);
    }
}

// With a log file, colour is switched off through NO_COLOR and output is redirected before the
// runtime is built, so later log lines go to the file. If the file cannot be opened, the process
// exits with code 1.
void console_run(config::Args args) {
    if (args.log_file) {
        platform::set_environment("NO_COLOR", "1");
        auto redirected = platform::redirect_output_to_log_file(*args.log_file);
        if (!redirected) {
            platform::write_stderr(fmt::format("Error: cannot open log file {}: {}\n",
                                               args.log_file->string(), redirected.error()));
            platform::exit_process(1);
        }
    }
    run_console(std::move(args));
}

}  // namespace

InstallOptions make_install_options(std::string_view name) {
    return winsvc::make_install_options(std::string(name));
}

void run_entry(config::Args args) {
    // Uninstall is checked before install. Both are declared [[noreturn]], so at most one of them
    // runs, and neither reaches the console or service run.
    if (args.uninstall_service) uninstall_service(*args.uninstall_service);
    if (args.install_service)
        install_service(*args.install_service, make_install_options(*args.install_service));
    if (!args.service) {
        console_run(std::move(args));
        return;
    }
    const std::string name = *args.service;
    // A service started without --log-file logs to the platform's default path for its name.
    const std::filesystem::path log_path = args.log_file ? *args.log_file : platform::default_log_path(name);
    run_as_service(name, log_path, std::move(args));
}

void run_console(config::Args args) {
    boost::asio::io_context io;
    // The work guard keeps io.run() on the workers from returning when no handler is queued for a
    // moment. It is released only after the main body has completed.
    auto work = boost::asio::make_work_guard(io);
    std::promise<std::exception_ptr> finished;
    std::future<std::exception_ptr> outcome = finished.get_future();
    // The completion handler passes the exception, or a null pointer on success, through the
    // promise. This thread blocks on the future instead of running the io_context itself.
    boost::asio::co_spawn(io, async_main(std::move(args)),
                          [&finished](std::exception_ptr failure) { finished.set_value(failure); });
    std::vector<std::thread> threads;
    start_workers(io, platform::processor_count(), threads);
    const std::exception_ptr failure = outcome.get();
    // Shutdown order: release the guard, stop the io_context so pending handlers are abandoned,
    // then join every worker.
    work.reset();
    io.stop();
    for (std::thread& thread : threads) thread.join();
    // A failure is reported only after all workers have joined, so no runtime thread is still
    // running when exit_process ends the process with code 1.
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            platform::write_stderr(fmt::format("Error: {}\n", e.what()));
        } catch (...) {
            platform::write_stderr("Error: the main task failed\n");
        }
        platform::exit_process(1);
    }
}

}  // namespace corvantis::app
