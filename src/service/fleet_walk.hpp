// The walk that every fleet question shares: the listings of the selected record types and how
// they are judged, one per-tag storage exchange with its classification and events, the reading of
// the kept tags one after another where the first failing tag in reading order decides, a bounded
// selection that keeps only the entries an answer can return while the tags are read, and the
// argument checks the questions have in common.
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "logging/log.hpp"
#include "service/app_state.hpp"
#include "service/arguments.hpp"
#include "service/fleet_results.hpp"
#include "service/log_target.hpp"
#include "service/operations.hpp"
#include "service/outcomes.hpp"
#include "storage/tasks/debug_text.hpp"
#include "storage/tasks/dispatcher.hpp"

namespace corvantis::service::fleet_walk {

using models::ClientStats;
using models::ServerStats;

// The tag had no actor any more when its request was served.
struct Vanished {};

// How one per-tag exchange came out: the expected reply, or why not.
template <class Reply>
using TagReply = std::variant<Reply, Vanished, outcome::Busy, outcome::StorageError>;

using Failure = std::variant<outcome::Busy, outcome::StorageError>;

// The events of one per-tag step besides its success event, which the caller logs with its own
// fields.
struct StepEvents {
    std::string_view vanished;
    std::string_view busy;
    std::string_view unexpected;
};

// One per-tag reply, classified: channel closed, the expected reply, NotFound, Busy, anything else
// (a storage error whose debug text goes into the event).
template <models::StatsRecord T, class Expected>
TagReply<Expected> classify(storage::RequestOutcome<T> reply, const std::string& tag, const StepEvents& events,
                            const logging::SpanStack& spans) {
    using logging::Level;
    if (!reply) {
        CV_LOG_IN(spans, Level::Debug, kTarget, kChannelClosed);
        return outcome::StorageError{};
    }
    if (auto* expected = std::get_if<Expected>(&*reply)) return std::move(*expected);
    if (std::holds_alternative<storage::response::NotFound>(*reply)) {
        CV_LOG_IN(spans, Level::Debug, kTarget, events.vanished, {"tag", tag});
        return Vanished{};
    }
    if (std::holds_alternative<storage::response::Busy>(*reply)) {
        CV_LOG_IN(spans, Level::Debug, kTarget, events.busy, {"tag", tag});
        return outcome::Busy{};
    }
    CV_LOG_IN(spans, Level::Debug, kTarget, events.unexpected, {"tag", tag}, {"other", storage::debug_text(*reply)});
    return outcome::StorageError{};
}

// One per-tag storage exchange, classified.
template <models::StatsRecord T, class Expected>
boost::asio::awaitable<TagReply<Expected>> exchange(storage::DispatcherHandle<T> dispatcher, std::string tag,
                                                    storage::StorageRequest<T> request, StepEvents events,
                                                    logging::SpanStack spans) {
    auto reply = co_await storage::send_request<T>(dispatcher, tag, std::move(request));
    co_return classify<T, Expected>(std::move(reply), tag, events, spans);
}

// The first busy or failed tag in reading order decides the call; replies after it are read (every
// kept tag is asked) but not used.
class FirstFailure {
  public:
    // The reply's payload when it is to be used: nothing once a failure was met, for a vanished tag,
    // or when this reply is the failure.
    template <class Reply>
    Reply* accept(TagReply<Reply>& reply) {
        if (failure_) return nullptr;
        if (std::holds_alternative<outcome::Busy>(reply)) {
            failure_ = outcome::Busy{};
            return nullptr;
        }
        if (std::holds_alternative<outcome::StorageError>(reply)) {
            failure_ = outcome::StorageError{};
            return nullptr;
        }
        return std::get_if<Reply>(&reply);
    }
    const std::optional<Failure>& failure() const noexcept { return failure_; }

  private:
    std::optional<Failure> failure_;
};

// A failure as an operation's result variant.
template <class Result>
Result as_result(const Failure& failure) {
    if (std::holds_alternative<outcome::Busy>(failure)) return outcome::Busy{};
    return outcome::StorageError{};
}

// Control reads judged together: Busy when any is busy, whatever the order; else StorageError when
// any failed; else nothing.
template <class... Results>
std::optional<Failure> judge_control_reads(const Results&... results) {
    if ((std::holds_alternative<outcome::Busy>(results) || ...)) return outcome::Busy{};
    if ((std::holds_alternative<outcome::StorageError>(results) || ...)) return outcome::StorageError{};
    return std::nullopt;
}

// The record types an operation walks.
struct Selection {
    bool client = false;
    bool server = false;
};

// "client", "server" or "both", exactly; nothing for any other text.
std::optional<Selection> fleet_selection(std::string_view type) noexcept;
ArgumentError invalid_fleet_type(std::string_view type);

// A refused argument of a fleet question.
inline ArgumentError refused(std::string message) {
    return ArgumentError{std::move(message)};
}

// The tags an operation reads, per type, in listing order. A slot numbers them client tags first.
struct KeptTags {
    std::vector<std::string> client;
    std::vector<std::string> server;

    std::size_t size() const noexcept { return client.size() + server.size(); }
    const std::string& tag(std::size_t slot) const {
        return slot < client.size() ? client[slot] : server[slot - client.size()];
    }
    std::string_view type(std::size_t slot) const noexcept { return slot < client.size() ? kClientType : kServerType; }
    // The position of every slot's text in byte order; equal texts (one tag name under both types)
    // share a rank, so comparing ranks compares the texts.
    std::vector<std::uint32_t> ranks() const;
};

// The listings of the selected types, client first; the second is made whatever the first gave. A
// type not selected has an empty listing.
struct Listings {
    TagsResult client = tags::Tags{};
    TagsResult server = tags::Tags{};
};
boost::asio::awaitable<Listings> list_selected(SharedAppState state, Selection selection,
                                               logging::SpanStack spans);

// The listed tags of both types that pass the filter, in listing order. The listings must have
// been judged.
KeptTags keep_filtered(Listings listings, std::optional<std::string_view> tag,
                       std::optional<std::string_view> tag_contains);

// Reads the tags of one record type in listing order (see read_kept_tags); `first_slot` is the slot
// of the first. The requests go out in batches of Step::kBatch tags, one message each, sent ahead so
// that between kBatch and 2 * kBatch - 1 tags are asked and not yet decided: the tags' actors answer
// side by side while the replies are taken strictly in reading order, and a batch of 1 is a strictly
// sequential walk. The replies in flight are all the walk holds besides its step's own state.
template <models::StatsRecord T, class Step>
boost::asio::awaitable<void> read_tags_of(storage::DispatcherHandle<T> dispatcher, const std::vector<std::string>* tags,
                                          std::size_t first_slot, Step* step, FirstFailure* decide,
                                          logging::SpanStack spans) {
    using Reply = typename Step::Reply;
    const std::string_view type = std::is_same_v<T, ClientStats> ? kClientType : kServerType;
    constexpr std::size_t kBatch = Step::kBatch;
    static_assert(kBatch >= 1);
    std::deque<storage::PendingReply<T>> pending;
    std::size_t sent = 0;
    for (std::size_t i = 0; i < tags->size(); ++i) {
        if (sent < tags->size() && sent - i < kBatch) {
            const std::size_t end = std::min(tags->size(), sent + kBatch);
            std::vector<storage::TaggedRequest<T>> requests;
            requests.reserve(end - sent);
            for (; sent < end; ++sent) {
                requests.push_back(storage::TaggedRequest<T>{(*tags)[sent], step->template request<T>(type)});
            }
            for (auto& reply : storage::send_requests<T>(dispatcher, std::move(requests))) {
                pending.push_back(std::move(reply));
            }
        }
        auto outcome = co_await pending.front().receive();
        pending.pop_front();
        const std::string& tag = (*tags)[i];
        auto reply = classify<T, Reply>(std::move(outcome), tag, Step::kEvents, spans);
        if (const auto* ok = std::get_if<Reply>(&reply)) step->succeeded(*ok, tag, type, spans);
        if (auto* usable = decide->accept(reply)) step->take(*usable, first_slot + i);
    }
}

// Reads every kept tag, client tags first, each type in listing order: a Step names the reply it
// expects (`Reply`), the events of a failed read (`kEvents`) and its batch size (`kBatch`), builds
// each tag's request with `step->request<T>(type)`, logs each expected reply with
// `step->succeeded(reply, tag, type, spans)`, and takes each usable reply with
// `step->take(reply, slot)` until the first failure in reading order; the tags after it are still
// read. Returns that failure, if any.
template <class Step>
boost::asio::awaitable<std::optional<Failure>> read_kept_tags(SharedAppState state, const KeptTags* kept,
                                                               Step* step, logging::SpanStack spans) {
    FirstFailure decide;
    co_await read_tags_of<ClientStats>(state->client_dispatcher, &kept->client, 0, step, &decide, spans);
    co_await read_tags_of<ServerStats>(state->server_dispatcher, &kept->server, kept->client.size(), step, &decide,
                                       spans);
    co_return decide.failure();
}

// The storage fields of a window: samples, or the optional time bounds.
struct WindowFields {
    std::optional<std::uint64_t> samples;
    std::optional<std::int64_t> from;
    std::optional<std::int64_t> to;
};
WindowFields window_fields(const WindowSelection& window) noexcept;

// Which record types a counter or gauge field can be asked of.
struct FieldFit {
    bool client = false;
    bool server = false;
};
bool is_client_gauge(std::string_view field) noexcept;
// A counter field for `type` ("client", "server" or "both"): which types have it, or the refusal
// ("invalid field '...': valid client fields are: ..." for client and for a field of neither type,
// the server list for server).
Parsed<FieldFit> fit_counter_field(std::string_view field, std::string_view type);
// "invalid field '...': server records have no gauges".
std::string no_server_gauges(std::string_view field);

inline std::optional<std::string_view> view(const std::optional<std::string>& text) noexcept {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

// Keeps the `limit` entries that come first (or last) in the strict total order `before` among all
// entries offered, so that memory follows the answer rather than the data walked. taken() hands
// them over in ascending order; offered() counts every entry, kept or not.
template <class Entry, class Before>
class BoundedSelection {
  public:
    BoundedSelection(std::uint64_t limit, bool keep_last, Before before = {})
        : limit_(limit), keep_last_(keep_last), before_(std::move(before)) {}

    void offer(Entry entry) {
        ++offered_;
        if (limit_ == 0) return;
        if (heap_.size() < limit_) {
            heap_.push_back(std::move(entry));
            std::push_heap(heap_.begin(), heap_.end(), HeapOrder{this});
            return;
        }
        // The heap's top is the kept entry that would be dropped first.
        const bool better = keep_last_ ? before_(heap_.front(), entry) : before_(entry, heap_.front());
        if (!better) return;
        std::pop_heap(heap_.begin(), heap_.end(), HeapOrder{this});
        heap_.back() = std::move(entry);
        std::push_heap(heap_.begin(), heap_.end(), HeapOrder{this});
    }

    std::uint64_t offered() const noexcept { return offered_; }
    // Whether entries were left out.
    bool cut() const noexcept { return offered_ > limit_; }
    // Drops everything kept.
    void clear() noexcept { std::vector<Entry>().swap(heap_); }

    std::vector<Entry> taken() && {
        std::sort(heap_.begin(), heap_.end(), before_);
        return std::move(heap_);
    }

  private:
    struct HeapOrder {
        const BoundedSelection* self;
        bool operator()(const Entry& a, const Entry& b) const {
            return self->keep_last_ ? self->before_(b, a) : self->before_(a, b);
        }
    };

    std::uint64_t limit_;
    bool keep_last_;
    Before before_;
    std::vector<Entry> heap_;
    std::uint64_t offered_ = 0;
};

}  // namespace corvantis::service::fleet_walk
