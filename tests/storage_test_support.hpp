// Helpers for the storage tests: records, settings, reply unpacking, and a storage io_context that
// can be held back so that requests queue up before the dispatcher runs.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "logging/log.hpp"
#include "manual_clock.hpp"
#include "runtime_test_support.hpp"
#include "storage/tasks/debug_text.hpp"
#include "storage/tasks/dispatcher.hpp"

namespace corvantis::storage::testing {

using Client = models::ClientStats;
using Server = models::ServerStats;
using runtime::testing::run_async;
using runtime::testing::sleep_for;

// The io_context executor under the strand run_async hands its body, so that storage tasks run in
// parallel on the context's threads instead of inside the body's strand.
inline boost::asio::any_io_executor base_executor(const boost::asio::any_io_executor& ex) {
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
    if (const auto* strand = ex.target<Strand>()) return strand->get_inner_executor();
    return ex;
}

inline DispatcherSettings small_settings() {
    DispatcherSettings s;
    s.max_tags = 25;
    s.buffer_length = 100;
    s.index_block_records = 16;
    s.bucket_records = 16;
    s.columnar_block_records = 8;
    s.idle_timeout = 0;
    s.handler_channel_size = 64;
    s.actor_channel_size = 64;
    return s;
}

// A client sample whose counters grow with `uptime_ms` (sent = 10 per ms, lost = 1 per ms).
inline Client client_sample(std::int64_t timestamp, std::uint64_t uptime_ms) {
    Client c;
    c.timestamp = timestamp;
    c.uptime_ms = uptime_ms;
    c.sent = uptime_ms * 10;
    c.received = uptime_ms * 9;
    c.lost = uptime_ms;
    c.rtt_avg_ns = 1000 + uptime_ms;
    return c;
}

// The storage side of a test: its own io_context, held back until start() so that requests can be
// queued before the dispatcher takes any. Storage runs on `threads` threads once started.
class StorageContext {
  public:
    explicit StorageContext(int threads = 1) : threads_(threads) {}
    ~StorageContext() { stop(); }

    boost::asio::any_io_executor executor() { return ctx_.get_executor(); }

    void start() {
        for (int i = 0; i < threads_; ++i) pool_.emplace_back([this] { ctx_.run(); });
    }

    // Lets the context end once its tasks have ended, and waits for that.
    void stop() {
        guard_.reset();
        for (auto& t : pool_) t.join();
        pool_.clear();
    }

  private:
    boost::asio::io_context ctx_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{ctx_.get_executor()};
    int threads_;
    std::vector<std::thread> pool_;
};

// Collects the log lines of a test in a temporary file, in JSON form, with storage at debug.
class LogCapture {
  public:
    LogCapture() {
        char path[] = "/tmp/corvantis-storage-log-XXXXXX";
        fd_ = ::mkstemp(path);
        path_ = path;
        logging::init(logging::Format::Json, false);
        logging::set_filter("corvantis::storage=debug");
        logging::set_output_fd(fd_);
    }
    ~LogCapture() {
        logging::set_filter("off");
        logging::set_output_fd(STDOUT_FILENO);
        ::close(fd_);
        std::remove(path_.c_str());
    }
    std::vector<std::string> lines_with(const std::string& needle) const {
        std::ifstream in(path_);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            if (line.find(needle) != std::string::npos) out.push_back(line);
        }
        return out;
    }

  private:
    int fd_ = -1;
    std::string path_;
};

// The unsigned number after "<name>": in a JSON log line; all ones when absent.
inline std::uint64_t field_of(const std::string& line, const std::string& name) {
    const std::string key = "\"" + name + "\":";
    const auto at = line.find(key);
    if (at == std::string::npos) return ~std::uint64_t{0};
    std::uint64_t value = 0;
    for (std::size_t i = at + key.size(); i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        value = value * 10 + static_cast<std::uint64_t>(line[i] - '0');
    return value;
}

template <class Reply, StatsRecord T>
std::optional<Reply> reply_as(const RequestOutcome<T>& outcome) {
    if (!outcome) return std::nullopt;
    if (const auto* r = std::get_if<Reply>(&*outcome)) return *r;
    return std::nullopt;
}

template <StatsRecord T>
std::string outcome_text(const RequestOutcome<T>& outcome) {
    return outcome ? debug_text(*outcome) : std::string("DispatcherClosed");
}

// The records of a reply, whether they came decoded or (a dump) as copies of encoded blocks.
template <StatsRecord T>
std::vector<Record<T>> records_of(const ActorResponse<T>& response) {
    return response.blocks.size() != 0 ? response.blocks.decode_all() : response.records;
}

template <StatsRecord T>
std::vector<std::uint64_t> sequences_of(const ActorResponse<T>& response) {
    std::vector<std::uint64_t> out;
    for (const auto& r : records_of(response)) out.push_back(r.sequence);
    return out;
}

}  // namespace corvantis::storage::testing
