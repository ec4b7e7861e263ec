// Helpers for the storage tests: records, settings, reply unpacking, and a storage io_context that
// can be held back so that requests queue up before the dispatcher runs.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "runtime_test_support.hpp"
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

template <StatsRecord T>
std::vector<std::uint64_t> sequences_of(const ActorResponse<T>& response) {
    std::vector<std::uint64_t> out;
    for (const auto& r : response.records) out.push_back(r.sequence);
    return out;
}

}  // namespace corvantis::storage::testing
