// Pieces produced ahead; see pieces_ahead.hpp.
#include "http/pieces_ahead.hpp"

#include <boost/asio/post.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace corvantis::http {
namespace {

namespace asio = boost::asio;

// What the connection and the worker jobs share. `source` is used by whoever holds `producing`, one
// at a time, so its pieces come out in order; everything else is guarded by `mutex`.
class AheadState : public std::enable_shared_from_this<AheadState> {
  public:
    AheadState(std::unique_ptr<BodyPieces> source, asio::any_io_executor workers, std::size_t depth)
        : source_(std::move(source)), workers_(std::move(workers)), depth_(depth == 0 ? 1 : depth) {}

    // The connection's side: the next piece in order.
    bool next(std::string& out) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!ready_.empty()) {
                out.swap(ready_.front());
                ready_.front().clear();
                spare_.push_back(std::move(ready_.front()));  // the connection's old buffer, for reuse
                ready_.pop_front();
                const bool more = !(ended_ && ready_.empty());
                schedule(lock);
                return more;
            }
            if (failure_) std::rethrow_exception(failure_);
            if (ended_) return false;
            if (!producing_) {
                // No worker is on the next piece (the job is queued, or there is no other thread):
                // write it here rather than wait for it.
                producing_ = true;
                lock.unlock();
                const Produced produced = produce(out);
                lock.lock();
                producing_ = false;
                if (produced.failure) {
                    failure_ = produced.failure;
                    std::rethrow_exception(failure_);
                }
                if (!produced.more) ended_ = true;
                schedule(lock);
                return produced.more;
            }
            // A worker is writing the next piece: it is a matter of that one piece.
            produced_.wait(lock);
        }
    }

    // The connection no longer wants pieces: workers stop after the piece in hand.
    void abandon() {
        std::lock_guard lock(mutex_);
        abandoned_ = true;
        ready_.clear();
        spare_.clear();
    }

    void start() {
        std::unique_lock lock(mutex_);
        schedule(lock);
    }

  private:
    struct Produced {
        bool more = false;
        std::exception_ptr failure;
    };

    Produced produce(std::string& out) {
        try {
            return Produced{source_->next(out), nullptr};
        } catch (...) {
            return Produced{false, std::current_exception()};
        }
    }

    // Posts a worker job when pieces are wanted and none is queued or running.
    void schedule(std::unique_lock<std::mutex>&) {
        if (scheduled_ || producing_ || ended_ || failure_ || abandoned_ || ready_.size() >= depth_) return;
        scheduled_ = true;
        asio::post(workers_, [self = shared_from_this()] { self->work(); });
    }

    // A worker job: produces pieces until `depth` wait or the body ends.
    void work() {
        std::unique_lock lock(mutex_);
        scheduled_ = false;
        while (!producing_ && !ended_ && !failure_ && !abandoned_ && ready_.size() < depth_) {
            producing_ = true;
            std::string piece;
            if (!spare_.empty()) {
                piece = std::move(spare_.back());
                spare_.pop_back();
            }
            lock.unlock();
            Produced produced = produce(piece);
            lock.lock();
            producing_ = false;
            if (produced.failure) {
                failure_ = produced.failure;
            } else {
                if (!abandoned_) ready_.push_back(std::move(piece));
                if (!produced.more) ended_ = true;
            }
            produced_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable produced_;
    std::unique_ptr<BodyPieces> source_;
    asio::any_io_executor workers_;
    std::size_t depth_;
    std::deque<std::string> ready_;   // produced, not yet taken, in order
    std::vector<std::string> spare_;  // emptied buffers, reused so that pieces do not fault in fresh pages
    std::exception_ptr failure_;
    bool producing_ = false;  // someone is in source_->next
    bool scheduled_ = false;  // a worker job is queued
    bool ended_ = false;      // source_ has given its last piece
    bool abandoned_ = false;
};

class PiecesAhead final : public BodyPieces {
  public:
    explicit PiecesAhead(std::shared_ptr<AheadState> state) : state_(std::move(state)) { state_->start(); }
    PiecesAhead(const PiecesAhead&) = delete;
    PiecesAhead& operator=(const PiecesAhead&) = delete;
    ~PiecesAhead() override { state_->abandon(); }
    bool next(std::string& out) override { return state_->next(out); }

  private:
    std::shared_ptr<AheadState> state_;
};

}  // namespace

std::unique_ptr<BodyPieces> produce_ahead(std::unique_ptr<BodyPieces> pieces, asio::any_io_executor workers,
                                          std::size_t depth) {
    return std::make_unique<PiecesAhead>(
        std::make_shared<AheadState>(std::move(pieces), std::move(workers), depth));
}


}  // namespace corvantis::http
