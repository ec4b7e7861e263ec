// The tag actor task: the ring with its bucket index, inserts with running counter totals, the
// plain reads, status, the idle tick and its reports, and the drain when the command channel ends.

// GCC 12 with sanitizers at -O1 reports Asio's coroutine frames, allocated and freed by Asio's own
// frame class, as freed by a mismatched operator delete once inlined here: a false positive. The
// pragma must come before the Asio headers to cover them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "storage/tasks/actor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <limits>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include "logging/log.hpp"
#include "models/counters.hpp"
#include "runtime/periodic_tick.hpp"
#include "storage/ring/bucket_index.hpp"
#include "storage/ring/columnar.hpp"
#include "storage/tasks/actor_computed.hpp"
#include "storage/tasks/debug_text.hpp"
#include "storage/tasks/log_target.hpp"
#include "util/internal_fault.hpp"

namespace corvantis::storage {
namespace {

using Clock = std::chrono::steady_clock;

// Tells the dispatcher that the actor of `tag` is ending on a fault, so that it forgets the tag now.
// When the notice does not fit, the dispatcher learns it only from the next command for the tag,
// which finds the channel closed (answered NotFound, the tag removed); that the failure went
// unannounced is worth an error of its own.
void offer_failure_notice(const runtime::Sender<ActorNotice>& notices, const std::string& tag,
                          std::uint64_t epoch) {
    switch (notices.try_send(ActorNotice(ActorFailed{tag, epoch}))) {
        case runtime::SendStatus::Ok:
            return;
        case runtime::SendStatus::Full:
            CV_ERROR(kTarget,
                     "Failure notice dropped: notice channel full, the tag is removed at its next command",
                     {"tag", tag}, {"epoch", epoch});
            return;
        case runtime::SendStatus::Closed:
            CV_DEBUG(kTarget, "Failure notice dropped: dispatcher no longer receiving", {"tag", tag},
                     {"epoch", epoch});
            return;
    }
}

std::uint64_t whole_seconds(Clock::duration d) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

// Reads the oldest records of a ring, which evictions consume one by one. Decoding a single
// record walks every column up to its row, and a two-record range decodes whole blocks; instead,
// the records from the requested one to the end of its block (at most kFrontChunk) are decoded
// together once and handed out in order, so each insert costs about one record's decode. A
// sequence's record never changes while the ring holds it, so the decoded copies stay exact.
template <StatsRecord T>
class FrontReader {
  public:
    static constexpr std::uint64_t kFrontChunk = 1024;

    Record<T> record_at(const ColumnarBuffer<T>& ring, std::uint64_t sequence) {
        if (!holds(sequence)) refill(ring, sequence);
        if (!holds(sequence)) throw InternalFault("held record missing from the ring");
        return records_[static_cast<std::size_t>(sequence - records_.front().sequence)];
    }

  private:
    bool holds(std::uint64_t sequence) const noexcept {
        return !records_.empty() && sequence >= records_.front().sequence &&
               sequence - records_.front().sequence < records_.size();
    }

    void refill(const ColumnarBuffer<T>& ring, std::uint64_t sequence) {
        const std::uint64_t block = ring.block_records();
        const std::uint64_t block_end = sequence - sequence % block + block;  // may wrap to 0 at the very top
        const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - sequence;
        std::uint64_t end = sequence + std::min(kFrontChunk, room);
        if (block_end > sequence) end = std::min(end, block_end);
        records_.clear();
        ring.decode_records_into(sequence, end, records_);
    }

    std::vector<Record<T>> records_;
};

template <StatsRecord T>
class TagActor {
  public:
    TagActor(std::string tag, std::uint64_t epoch, std::uint64_t run, const ActorSettings& settings,
             runtime::Sender<ActorNotice> notices)
        : tag_(std::move(tag)),
          epoch_(epoch),
          run_(run),
          idle_timeout_(idle_timeout_duration(settings.idle_timeout_secs)),
          ring_(settings.buffer_length, settings.index_block_records, settings.bucket_records,
                settings.columnar_block_records, settings.clock),
          notices_(std::move(notices)) {
        ring_.install_bucket_index();
    }

    const std::string& tag() const noexcept { return tag_; }
    std::uint64_t epoch() const noexcept { return epoch_; }

    void handle(Command<T, request::Insert<T>>&& c) {
        c.reply.send(response::Inserted{insert(c.args.record)});
    }

    void handle(Command<T, request::Latest>&& c) {
        const std::uint64_t n = std::min(c.args.count, ring_.len());
        c.reply.send(ok(ring_.decode_records(ring_.next_seq() - n, ring_.next_seq())));
    }

    void handle(Command<T, request::Oldest>&& c) {
        const std::uint64_t n = std::min(c.args.count, ring_.len());
        c.reply.send(ok(ring_.decode_records(ring_.oldest_seq(), ring_.oldest_seq() + n)));
    }

    // The whole ring goes out as copies of its encoded blocks: decoding it here would hold every
    // record decoded at once (184 bytes each for client records) and keep the actor busy meanwhile.
    void handle(Command<T, request::Dump>&& c) {
        response::Ok<T> reply;
        reply.payload.blocks = RecordBlocks<T>::copy_of(ring_, ring_.oldest_seq(), ring_.next_seq());
        reply.payload.count = reply.payload.blocks.size();
        reply.payload.metadata = ring_.metadata();
        c.reply.send(std::move(reply));
    }

    void handle(Command<T, request::BySequence>&& c) { c.reply.send(by_sequence(c.args)); }

    void handle(Command<T, request::Status>&& c) {
        CV_DEBUG(kTarget, "Status query received", {"tag", tag_});
        c.reply.send(response::Status{StatusResponse{models::totals_to_json(totals_), ring_.metadata()}});
    }

    void handle(Command<T, request::TimeRange>&& c) { c.reply.send(answer_time_range(view(), c.args)); }
    void handle(Command<T, request::FindChanges>&& c) { c.reply.send(answer_find_changes(view(), c.args)); }
    void handle(Command<T, request::WindowAggregate>&& c) {
        c.reply.send(answer_window_aggregate(view(), c.args));
    }
    void handle(Command<T, request::FindEpisodes>&& c) { c.reply.send(answer_find_episodes(view(), c.args)); }
    void handle(Command<T, request::FindBucketPatterns>&& c) {
        c.reply.send(answer_bucket_patterns(view(), c.args));
    }
    void handle(Command<T, request::SeriesWalk>&& c) { c.reply.send(answer_series_walk(view(), c.args)); }

    // Offers an idle report when the tag has been silent (no append) for the idle timeout.
    void check_idle() {
        const Clock::duration silence = ring_.silence();
        if (silence < idle_timeout_) return;
        IdleReport report{tag_, epoch_, processed_, ring_.last() ? ring_.last()->data.timestamp : 0,
                          whole_seconds(silence)};
        switch (notices_.try_send(ActorNotice(std::move(report)))) {
            case runtime::SendStatus::Ok:
                CV_DEBUG(kTarget, "Actor idle timeout expired, notifying dispatcher", {"tag", tag_},
                         {"epoch", epoch_}, {"processed", processed_});
                break;
            case runtime::SendStatus::Full:
                CV_DEBUG(kTarget, "Idle report dropped: report channel full, next tick retries",
                         {"tag", tag_}, {"epoch", epoch_}, {"processed", processed_});
                break;
            case runtime::SendStatus::Closed:
                CV_DEBUG(kTarget,
                         "Idle report dropped: dispatcher no longer receiving, actor keeps serving until its "
                         "command channel closes",
                         {"tag", tag_}, {"epoch", epoch_}, {"processed", processed_});
                break;
        }
    }

    // Tells the dispatcher that this actor is ending after a fault during an insert.
    void report_failure() const { offer_failure_notice(notices_, tag_, epoch_); }

  private:
    ActorView<T> view() const { return ActorView<T>{tag_, run_, ring_}; }

    response::Ok<T> ok(std::vector<Record<T>> records) const {
        const auto count = static_cast<std::uint64_t>(records.size());
        return response::Ok<T>{ActorResponse<T>{std::move(records), count, ring_.metadata()}};
    }

    // Appends the record and keeps the totals equal to the sum of the counted intervals in the
    // ring. The new interval's predecessor is the ring's newest record, held whole; the evicted
    // interval's two records come from the front reader, so no insert decodes a block of its own.
    std::uint64_t insert(const T& record) {
        ++processed_;
        if (ring_.len() == ring_.capacity() && ring_.len() > 0) subtract_evicted_interval();
        std::optional<Record<T>> predecessor = ring_.last();
        const Record<T> stored = ring_.append_record(record);
        if (ring_.len() >= 2 && predecessor) add_new_interval(*predecessor, stored);
        return stored.sequence;
    }

    void subtract_evicted_interval() {
        const std::uint64_t evicted_seq = ring_.oldest_seq();
        if (ring_.len() == 1) {
            CV_DEBUG(kTarget, "Eviction: single record in buffer, no interval to subtract", {"tag", tag_},
                     {"evicted_seq", evicted_seq});
            return;
        }
        const Record<T> evicted = front_.record_at(ring_, evicted_seq);
        const Record<T> successor = front_.record_at(ring_, evicted_seq + 1);
        if (models::is_interval(evicted.data, successor.data)) {
            totals_ = models::sub_totals(totals_, models::counter_deltas(successor.data, evicted.data));
            CV_DEBUG(kTarget, "Evicted interval subtracted from totals", {"tag", tag_},
                     {"evicted_seq", evicted_seq}, {"successor_seq", successor.sequence});
        } else {
            CV_DEBUG(kTarget, "Eviction skipped: successor uptime not greater than evicted", {"tag", tag_},
                     {"evicted_seq", evicted_seq});
        }
    }

    void add_new_interval(const Record<T>& predecessor, const Record<T>& stored) {
        if (models::is_interval(predecessor.data, stored.data)) {
            totals_ = models::add_totals(totals_, models::counter_deltas(stored.data, predecessor.data));
            CV_DEBUG(kTarget, "Insert delta added to totals", {"tag", tag_}, {"new_seq", stored.sequence},
                     {"pred_seq", predecessor.sequence});
        } else {
            CV_DEBUG(kTarget, "Insert delta skipped: new uptime not greater than predecessor", {"tag", tag_},
                     {"new_seq", stored.sequence});
        }
    }

    StorageResponse<T> by_sequence(const request::BySequence& args) const {
        if (logging::enabled(logging::Level::Debug, kTarget)) {
            const std::string direction = debug_text(args.direction);
            CV_DEBUG(kTarget, "BySequence query received", {"tag", tag_}, {"sequence", args.sequence},
                     {"limit", args.limit}, {"direction", direction});
        }
        std::vector<Record<T>> records;
        if (args.limit != 0 && ring_.len() != 0) {
            const std::uint64_t anchor = std::clamp(args.sequence, ring_.oldest_seq(), ring_.next_seq() - 1);
            const auto [from, to] = sequence_window(anchor, args.limit, args.direction);
            records = ring_.decode_records(from, to);
        }
        if (records.empty()) {
            if (logging::enabled(logging::Level::Debug, kTarget)) {
                const std::string direction = debug_text(args.direction);
                CV_DEBUG(kTarget, "Sequence range query: no records found", {"tag", tag_},
                         {"sequence", args.sequence}, {"limit", args.limit}, {"direction", direction});
            }
            return not_found();
        }
        if (args.limit == 1 && records.front().sequence != args.sequence) {
            CV_DEBUG(kTarget, "Sequence query: exact anchor not found in buffer", {"tag", tag_},
                     {"sequence", args.sequence});
            return not_found();
        }
        CV_DEBUG(kTarget, "Sequence range query succeeded", {"tag", tag_}, {"sequence", args.sequence},
                 {"count", records.size()});
        return ok(std::move(records));
    }

    // [from, to) of a window of `limit` sequences anchored at a held sequence.
    std::pair<std::uint64_t, std::uint64_t> sequence_window(std::uint64_t anchor, std::uint64_t limit,
                                                            Direction direction) const {
        if (direction == Direction::Backward) {
            const std::uint64_t back = limit - 1 > anchor ? 0 : anchor - (limit - 1);
            return {std::max(ring_.oldest_seq(), back), anchor + 1};
        }
        const std::uint64_t end = limit > std::numeric_limits<std::uint64_t>::max() - anchor
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : anchor + limit;
        return {anchor, std::min(ring_.next_seq(), end)};
    }

    response::SequenceNotFound<T> not_found() const {
        return response::SequenceNotFound<T>{ActorResponse<T>{{}, 0, ring_.metadata()}};
    }

    std::string tag_;
    std::uint64_t epoch_;
    std::uint64_t run_;
    std::chrono::nanoseconds idle_timeout_;
    ColumnarBuffer<T> ring_;
    models::CounterTotals<T> totals_{};
    std::uint64_t processed_ = 0;
    FrontReader<T> front_;
    runtime::Sender<ActorNotice> notices_;
};

// Answers one command; false when a fault during an insert has ended the actor. A fault in a read
// drops that one reply (its caller gets a storage error) and the actor keeps serving.
template <StatsRecord T>
bool serve_command(TagActor<T>& actor, ActorCommand<T>&& command) {
    const bool is_insert = command.index() == 0;
    try {
        std::visit([&](auto&& c) { actor.handle(std::move(c)); }, std::move(command));
        return true;
    } catch (const std::exception& fault) {
        if (!is_insert) {
            CV_ERROR(kTarget, "Actor fault while answering a query, reply dropped", {"tag", actor.tag()},
                     {"error", fault.what()});
            return true;
        }
        CV_ERROR(kTarget, "Actor fault during an insert, actor ends", {"tag", actor.tag()},
                 {"epoch", actor.epoch()}, {"error", fault.what()});
        actor.report_failure();
        return false;
    }
}

// Serves commands until the channel ends; false when a fault has ended the actor. With a tick
// period, the idle tick raises the command channel's alarm: the loop waits on the channel alone
// (the tick's timer stays armed from one tick to the next, so a command costs no timer work) and
// sees a due tick only in a pass in which no command is waiting.
template <StatsRecord T>
boost::asio::awaitable<bool> serve(TagActor<T>& actor, runtime::Receiver<ActorCommand<T>>& commands,
                                   std::optional<std::chrono::nanoseconds> period) {
    std::optional<runtime::PeriodicAlarm> tick;
    if (period) {
        tick.emplace(co_await boost::asio::this_coro::executor,
                     std::chrono::duration_cast<Clock::duration>(*period), commands.alarm());
    }
    for (;;) {
        auto command = commands.try_receive();
        if (command) {
            if (!serve_command(actor, std::move(*command))) co_return false;
            continue;
        }
        if (command.error() == runtime::TryReceiveError::Closed) co_return true;
        if (commands.take_alarm()) {
            actor.check_idle();
            continue;
        }
        co_await commands.async_wait_ready(boost::asio::use_awaitable);
    }
}

}  // namespace

std::chrono::nanoseconds idle_timeout_duration(std::uint64_t seconds) noexcept {
    constexpr auto max_seconds =
        static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000'000);
    if (seconds > max_seconds) return std::chrono::nanoseconds::max();
    return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

std::optional<std::chrono::nanoseconds> idle_tick_period(std::chrono::nanoseconds idle_timeout) noexcept {
    if (std::chrono::duration_cast<std::chrono::seconds>(idle_timeout).count() <= 0) return std::nullopt;
    return std::min<std::chrono::nanoseconds>(idle_timeout / 2, std::chrono::seconds(30));
}

std::string seconds_text(std::uint64_t seconds) {
    return fmt::format("{}s", seconds);
}

template <StatsRecord T>
boost::asio::awaitable<void> run_actor(std::string tag, std::uint64_t epoch, std::uint64_t run,
                                       ActorSettings settings, runtime::Receiver<ActorCommand<T>> commands,
                                       runtime::Sender<ActorNotice> notices, runtime::WaitGroupToken running) {
    CV_INFO(kTarget, "Actor task started", {"tag", tag}, {"epoch", epoch},
            {"buffer_length", settings.buffer_length}, {"index_block_records", settings.index_block_records},
            {"bucket_records", settings.bucket_records},
            {"columnar_block_records", settings.columnar_block_records},
            {"idle_timeout", seconds_text(settings.idle_timeout_secs)});
    std::string tag_copy = tag;
    std::unique_ptr<TagActor<T>> actor;
    try {
        actor = std::make_unique<TagActor<T>>(std::move(tag), epoch, run, settings, notices);
    } catch (const std::exception& fault) {
        // Building the ring failed: nothing is stored; the queued commands go unanswered.
        CV_ERROR(kTarget, "Actor fault at start, actor ends", {"tag", tag_copy}, {"error", fault.what()});
        offer_failure_notice(notices, tag_copy, epoch);
    }
    bool drained = false;
    if (actor) {
        const auto period = idle_tick_period(idle_timeout_duration(settings.idle_timeout_secs));
        drained = co_await serve(*actor, commands, period);
    }
    if (drained) CV_DEBUG(kTarget, "Actor shutting down: channel closed", {"tag", tag_copy});
    // The ring goes before the actor counts as ended, so a dispatcher that has waited for its actors
    // knows their memory is free.
    actor.reset();
    CV_INFO(kTarget, "Actor task exited", {"tag", tag_copy});
    running.release();
}

template boost::asio::awaitable<void> run_actor<models::ClientStats>(
    std::string, std::uint64_t, std::uint64_t, ActorSettings,
    runtime::Receiver<ActorCommand<models::ClientStats>>, runtime::Sender<ActorNotice>, runtime::WaitGroupToken);
template boost::asio::awaitable<void> run_actor<models::ServerStats>(
    std::string, std::uint64_t, std::uint64_t, ActorSettings,
    runtime::Receiver<ActorCommand<models::ServerStats>>, runtime::Sender<ActorNotice>, runtime::WaitGroupToken);

}  // namespace corvantis::storage
