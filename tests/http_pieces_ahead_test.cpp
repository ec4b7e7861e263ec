// Body pieces produced ahead on worker threads: the same pieces in the same order, a failure where it
// happened, at most the allowed number waiting, and no wait for a worker that cannot run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/pieces_ahead.hpp"
#include "runtime/strand.hpp"

namespace corvantis::http {
namespace {

namespace asio = boost::asio;

// What the source saw, shared with the test so it can be read after the source is gone.
struct Watch {
    std::atomic<int> produced{0};
    std::atomic<int> inside{0};  // calls to next() running now
    std::atomic<bool> overlapped{false};
    std::atomic<bool> destroyed{false};
};

// Pieces of varying sizes, "<index>:" then filler; throws at piece `fail_at`.
class NumberedPieces final : public BodyPieces {
  public:
    NumberedPieces(int pieces, std::shared_ptr<Watch> watch, int fail_at = -1)
        : pieces_(pieces), fail_at_(fail_at), watch_(std::move(watch)) {}
    ~NumberedPieces() override { watch_->destroyed = true; }

    bool next(std::string& out) override {
        if (watch_->inside.fetch_add(1) != 0) watch_->overlapped = true;
        const int index = watch_->produced.load();
        if (index == fail_at_) {
            watch_->inside.fetch_sub(1);
            throw std::runtime_error("piece failed");
        }
        out += text_of(index);
        watch_->produced.fetch_add(1);
        watch_->inside.fetch_sub(1);
        return index + 1 < pieces_;
    }

    static std::string text_of(int index) {
        std::string text = std::to_string(index) + ":";
        text.resize(text.size() + static_cast<std::size_t>(index % 7) * 1000, static_cast<char>('a' + index % 26));
        return text;
    }

  private:
    int pieces_;
    int fail_at_;
    std::shared_ptr<Watch> watch_;
};

class Pool {
  public:
    explicit Pool(unsigned threads) {
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Pool() {
        work_.reset();
        for (auto& thread : threads_) thread.join();
    }
    asio::io_context& io() { return io_; }

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::vector<std::thread> threads_;
};

// Takes every piece the way the connection does (the buffer handed in is emptied, not fresh) and
// checks each against the source's text; `taken` counts the pieces.
std::string take_all(BodyPieces& pieces, int& taken, const std::function<void()>& between = {}) {
    std::string all;
    std::string piece;
    bool more = true;
    while (more) {
        piece.clear();
        more = pieces.next(piece);
        EXPECT_EQ(piece, NumberedPieces::text_of(taken)) << "piece " << taken;
        all += piece;
        ++taken;
        if (between) between();
    }
    return all;
}

std::string expected_whole(int pieces) {
    std::string all;
    for (int i = 0; i < pieces; ++i) all += NumberedPieces::text_of(i);
    return all;
}

TEST(HttpPiecesAhead, SamePiecesInOrderWithBoundedLead) {
    struct Case {
        unsigned threads;
        int pieces;
        std::size_t depth;
        bool through_strand;
    };
    for (const Case c : {Case{4, 200, 3, false}, Case{2, 57, 1, true}, Case{4, 1, 3, false}, Case{3, 2, 8, true}}) {
        SCOPED_TRACE(::testing::Message() << c.threads << " threads, " << c.pieces << " pieces, depth " << c.depth);
        Pool pool(c.threads);
        auto watch = std::make_shared<Watch>();
        asio::any_io_executor executor = pool.io().get_executor();
        if (c.through_strand) {
            // What a handler hands over: its connection's strand, taken off to reach the whole pool.
            executor = runtime::outside_strands(runtime::make_strand_over(executor));
            ASSERT_NE(executor.target<asio::io_context::executor_type>(), nullptr);
        }
        auto pieces = produce_ahead(std::make_unique<NumberedPieces>(c.pieces, watch), executor, c.depth);
        int taken = 0;
        int most_ahead = 0;
        const std::string all = take_all(*pieces, taken, [&] {
            // Let the workers run ahead as far as they may, then see how far that is.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            most_ahead = std::max(most_ahead, watch->produced.load() - taken);
        });
        EXPECT_EQ(taken, c.pieces);
        EXPECT_EQ(all, expected_whole(c.pieces));
        EXPECT_FALSE(watch->overlapped.load()) << "the source was called from two threads at once";
        // Waiting pieces, plus the one a worker may be writing.
        EXPECT_LE(most_ahead, static_cast<int>(c.depth) + 1);
        if (c.pieces > 10) {
            EXPECT_GE(most_ahead, 1) << "nothing was produced ahead";
        }
    }
}

// An io_context that never runs: every piece is written by the caller, none waits for a worker.
TEST(HttpPiecesAhead, WithoutRunningWorkersTheCallerWritesEveryPiece) {
    asio::io_context idle;
    auto watch = std::make_shared<Watch>();
    auto pieces = produce_ahead(std::make_unique<NumberedPieces>(25, watch), idle.get_executor(), 3);
    int taken = 0;
    EXPECT_EQ(take_all(*pieces, taken), expected_whole(25));
    pieces.reset();
    idle.run();  // the queued jobs find the answer abandoned and end
    EXPECT_TRUE(watch->destroyed.load());
}

TEST(HttpPiecesAhead, FailureReachesTheCallerAtItsPiece) {
    Pool pool(3);
    auto watch = std::make_shared<Watch>();
    auto pieces = produce_ahead(std::make_unique<NumberedPieces>(40, watch, 17), pool.io().get_executor(), 4);
    std::string piece;
    for (int i = 0; i < 17; ++i) {
        piece.clear();
        ASSERT_TRUE(pieces->next(piece));
        EXPECT_EQ(piece, NumberedPieces::text_of(i));
    }
    piece.clear();
    EXPECT_THROW(pieces->next(piece), std::runtime_error);
    EXPECT_EQ(watch->produced.load(), 17);
}

// A connection that goes away mid-answer: the workers stop, and the source is freed once the last
// one has let go of it.
TEST(HttpPiecesAhead, AbandonedAnswerStopsAndFreesItsSource) {
    auto watch = std::make_shared<Watch>();
    {
        Pool pool(4);
        auto pieces = produce_ahead(std::make_unique<NumberedPieces>(100'000, watch), pool.io().get_executor(), 3);
        std::string piece;
        for (int i = 0; i < 5; ++i) {
            piece.clear();
            ASSERT_TRUE(pieces->next(piece));
        }
        pieces.reset();
    }  // the pool's threads are joined here
    EXPECT_TRUE(watch->destroyed.load());
    EXPECT_LE(watch->produced.load(), 5 + 3 + 1);
}

}  // namespace
}  // namespace corvantis::http
