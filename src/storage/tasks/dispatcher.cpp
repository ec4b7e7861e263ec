// The dispatcher task: routing by tag, the tag limit, actor start with epoch and run id, idle
// eviction decided by epoch and forwarded count, the eviction log, and the drain at shutdown.

// GCC 12 with sanitizers at -O1 reports Asio's coroutine frames, allocated and freed by Asio's own
// frame class, as freed by a mismatched operator delete once inlined here: a false positive. The
// pragma must come before the Asio headers to cover them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "storage/tasks/dispatcher.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "logging/log.hpp"
#include "platform/random.hpp"
#include "runtime/wait_group.hpp"
#include "storage/tasks/actor.hpp"
#include "storage/tasks/log_target.hpp"

namespace corvantis::storage {
namespace {

// The log texts of one per-tag request kind: actor channel full, actor channel closed, and the
// "tag not found" event (none for the three plain reads and for Insert).
struct RouteTexts {
    std::string_view full;
    std::string_view closed;
    std::string_view not_found;
};

template <class Request>
constexpr RouteTexts route_texts();
template <>
constexpr RouteTexts route_texts<request::Latest>() {
    return {
        "Actor channel full during newest query", "Actor channel closed during newest query, removed", {}};
}
template <>
constexpr RouteTexts route_texts<request::Oldest>() {
    return {
        "Actor channel full during oldest query", "Actor channel closed during oldest query, removed", {}};
}
template <>
constexpr RouteTexts route_texts<request::Dump>() {
    return {"Actor channel full during dump query", "Actor channel closed during dump query, removed", {}};
}
template <>
constexpr RouteTexts route_texts<request::BySequence>() {
    return {"Actor channel full during sequence query", "Actor channel closed during sequence query, removed",
            "Sequence query: tag not found"};
}
template <>
constexpr RouteTexts route_texts<request::Status>() {
    return {"Actor channel full during status query", "Actor channel closed during status query, removed",
            "Status query: tag not found"};
}
template <>
constexpr RouteTexts route_texts<request::TimeRange>() {
    return {"Actor channel full during time range query",
            "Actor channel closed during time range query, removed", "Time range query: tag not found"};
}
template <>
constexpr RouteTexts route_texts<request::FindChanges>() {
    return {"Actor channel full during changes query", "Actor channel closed during changes query, removed",
            "Changes query: tag not found"};
}
template <>
constexpr RouteTexts route_texts<request::WindowAggregate>() {
    return {"Actor channel full during window aggregate",
            "Actor channel closed during window aggregate, removed", "Window aggregate: tag not found"};
}
template <>
constexpr RouteTexts route_texts<request::FindEpisodes>() {
    return {"Actor channel full during episode walk", "Actor channel closed during episode walk, removed",
            "Episode walk: tag not found"};
}
template <>
constexpr RouteTexts route_texts<request::FindBucketPatterns>() {
    return {"Actor channel full during bucket pattern walk",
            "Actor channel closed during bucket pattern walk, removed", "Bucket pattern walk: tag not found"};
}
template <>
constexpr RouteTexts route_texts<request::SeriesWalk>() {
    return {"Actor channel full during series walk", "Actor channel closed during series walk, removed",
            "Series walk: tag not found"};
}

std::uint64_t fallback_salt() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    std::uint64_t t = 0;
    if (since_epoch.count() > 0) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
        const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs);
        t = static_cast<std::uint64_t>(secs.count()) * 1'000'000'000ULL +
            static_cast<std::uint64_t>(nanos.count());
    }
    const auto pid = static_cast<std::uint32_t>(::getpid());
    return t ^ static_cast<std::uint64_t>(pid);
}

// The routing state of one record type, owned by its dispatcher task alone.
template <StatsRecord T>
class Dispatcher {
  public:
    Dispatcher(DispatcherSettings settings, runtime::Sender<ActorNotice> notice_sender,
               std::uint64_t run_salt, boost::asio::any_io_executor executor, runtime::WaitGroup& actors_running)
        : settings_(settings),
          notice_sender_(std::move(notice_sender)),
          run_salt_(run_salt),
          executor_(std::move(executor)),
          actors_running_(actors_running) {}

    void log_start() const {
        CV_DEBUG(kTarget, "Dispatcher task started", {"max_tags", settings_.max_tags},
                 {"buffer_length", settings_.buffer_length},
                 {"index_block_records", settings_.index_block_records},
                 {"bucket_records", settings_.bucket_records},
                 {"columnar_block_records", settings_.columnar_block_records},
                 {"idle_timeout", seconds_text(settings_.idle_timeout)});
    }

    void handle_message(DispatcherMessage<T>&& message) {
        std::visit([&](auto&& args) { route(message.tag, std::move(args), std::move(message.reply)); },
                   std::move(message.request));
    }

    void handle_notice(ActorNotice&& notice) {
        std::visit([&](auto&& n) { on_notice(std::move(n)); }, std::move(notice));
    }

  private:
    using CommandSender = runtime::Sender<ActorCommand<T>>;

    void route(const std::string& tag, request::Insert<T>&& args, ReplySender<T>&& reply) {
        auto it = actors_.find(tag);
        if (it == actors_.end()) {
            if (actors_.size() >= settings_.max_tags) {
                reply.send(response::CapacityExceeded{});
                if (logging::enabled(logging::Level::Debug, kTarget)) {
                    const std::string message =
                        fmt::format("Rejecting insert: at capacity ({})", settings_.max_tags);
                    CV_DEBUG(kTarget, message, {"tag", tag});
                }
                return;
            }
            it = start_actor(tag);
        }
        ActorCommand<T> command(Command<T, request::Insert<T>>{std::move(args), std::move(reply)});
        switch (it->second.try_send(std::move(command))) {
            case runtime::SendStatus::Ok:
                ++forwarded_[tag];
                return;
            case runtime::SendStatus::Full:
                CV_DEBUG(kTarget, "Actor channel full during insert", {"tag", tag});
                take_reply(command).send(response::Busy{});
                return;
            case runtime::SendStatus::Closed:
                remove_tag(tag);
                CV_INFO(kTarget, "Actor channel closed during insert, removed", {"tag", tag});
                take_reply(command).send(response::NotFound{});
                return;
        }
    }

    template <class Request>
    void route(const std::string& tag, Request&& args, ReplySender<T>&& reply) {
        constexpr RouteTexts texts = route_texts<Request>();
        auto it = actors_.find(tag);
        if (it == actors_.end()) {
            log_not_found(tag, args, texts);
            reply.send(response::NotFound{});
            return;
        }
        ActorCommand<T> command(Command<T, Request>{std::move(args), std::move(reply)});
        switch (it->second.try_send(std::move(command))) {
            case runtime::SendStatus::Ok:
                return;
            case runtime::SendStatus::Full:
                CV_DEBUG(kTarget, texts.full, {"tag", tag});
                take_reply(command).send(response::Busy{});
                return;
            case runtime::SendStatus::Closed:
                remove_tag(tag);
                CV_INFO(kTarget, texts.closed, {"tag", tag});
                take_reply(command).send(response::NotFound{});
                return;
        }
    }

    void route(const std::string&, request::ListTags&&, ReplySender<T>&& reply) {
        std::vector<std::string> tags;
        tags.reserve(actors_.size());
        for (const auto& entry : actors_) tags.push_back(entry.first);
        CV_DEBUG(kTarget, "Listing active tags", {"count", tags.size()});
        reply.send(response::Tags{std::move(tags)});
    }

    void route(const std::string&, request::Evictions&&, ReplySender<T>&& reply) {
        std::vector<EvictionRecord> entries(eviction_log_.begin(), eviction_log_.end());
        CV_DEBUG(kTarget, "Copying eviction log", {"count", entries.size()});
        reply.send(response::Evictions{std::move(entries)});
    }

    template <class Request>
    static void log_not_found(const std::string& tag, const Request& args, const RouteTexts& texts) {
        if (texts.not_found.empty()) return;
        if constexpr (std::is_same_v<Request, request::BySequence>) {
            CV_DEBUG(kTarget, texts.not_found, {"tag", tag}, {"sequence", args.sequence});
        } else {
            CV_DEBUG(kTarget, texts.not_found, {"tag", tag});
        }
    }

    // The reply channel of a command that the actor's channel refused (try_send leaves it whole).
    static ReplySender<T>&& take_reply(ActorCommand<T>& command) {
        return std::visit([](auto& c) -> ReplySender<T>&& { return std::move(c.reply); }, command);
    }

    typename std::unordered_map<std::string, CommandSender>::iterator start_actor(const std::string& tag) {
        auto [sender, receiver] = runtime::make_channel<ActorCommand<T>>(settings_.actor_channel_size);
        const std::uint64_t epoch = ++epoch_counter_;
        const ActorSettings actor_settings{settings_.buffer_length, settings_.index_block_records,
                                           settings_.bucket_records, settings_.columnar_block_records,
                                           settings_.idle_timeout, settings_.clock};
        // Detached: the actor ends on its own once its command channel closes. It stays a member of
        // the running actors until its task body has returned, so the dispatcher's end can wait for it.
        runtime::spawn(executor_, run_actor<T>(tag, epoch, compute_run_id(epoch, run_salt_), actor_settings,
                                               std::move(receiver), notice_sender_, actors_running_.join()));
        epochs_[tag] = epoch;
        forwarded_.erase(tag);
        auto it = actors_.insert_or_assign(tag, std::move(sender)).first;
        CV_INFO(kTarget, "Spawned new actor", {"tag", tag}, {"epoch", epoch}, {"count", actors_.size()});
        return it;
    }

    // Drops the tag's only command sender, which closes the actor's channel: the actor answers
    // what is queued and ends.
    void remove_tag(const std::string& tag) {
        actors_.erase(tag);
        forwarded_.erase(tag);
        epochs_.erase(tag);
    }

    void on_notice(IdleReport&& report) {
        const auto epoch = epochs_.find(report.tag);
        if (epoch == epochs_.end() || epoch->second != report.epoch) {
            if (logging::enabled(logging::Level::Debug, kTarget)) {
                const std::string current =
                    epoch == epochs_.end() ? std::string("None") : fmt::format("Some({})", epoch->second);
                CV_DEBUG(kTarget, "Ignoring idle report from a dead actor epoch (zombie)",
                         {"tag", report.tag}, {"report_epoch", report.epoch}, {"current_epoch", current});
            }
            return;
        }
        const auto counted = forwarded_.find(report.tag);
        const std::uint64_t forwarded = counted == forwarded_.end() ? 0 : counted->second;
        if (forwarded > report.processed) {
            CV_DEBUG(kTarget, "Skipping idle eviction: inserts forwarded after the actor's idle report",
                     {"tag", report.tag}, {"forwarded", forwarded},
                     {"processed_in_report", report.processed});
            return;
        }
        remove_tag(report.tag);
        eviction_log_.push_back(EvictionRecord{report.tag, report.last_timestamp, report.silence_secs});
        if (eviction_log_.size() > kEvictionLogSize) eviction_log_.pop_front();
        CV_INFO(kTarget, "Evicted idle actor", {"tag", report.tag}, {"count", actors_.size()});
    }

    // An actor ended by a fault during an insert: forget it now, so that the tag's next insert
    // starts a fresh ring instead of finding a closed channel.
    void on_notice(ActorFailed&& failed) {
        const auto epoch = epochs_.find(failed.tag);
        if (epoch == epochs_.end() || epoch->second != failed.epoch) return;  // already replaced
        remove_tag(failed.tag);
        CV_ERROR(kTarget, "Removed actor that failed during an insert", {"tag", failed.tag},
                 {"epoch", failed.epoch}, {"count", actors_.size()});
    }

    DispatcherSettings settings_;
    runtime::Sender<ActorNotice> notice_sender_;  // kept so the notice channel never closes
    std::uint64_t run_salt_;
    boost::asio::any_io_executor executor_;
    runtime::WaitGroup& actors_running_;
    std::unordered_map<std::string, CommandSender> actors_;
    std::unordered_map<std::string, std::uint64_t> epochs_;
    std::unordered_map<std::string, std::uint64_t> forwarded_;
    std::uint64_t epoch_counter_ = 0;
    std::deque<EvictionRecord> eviction_log_;
};

std::string_view request_kind_name(std::size_t index) {
    static constexpr std::array<std::string_view, 14> names = {"Insert",
                                                               "Latest",
                                                               "Oldest",
                                                               "Dump",
                                                               "BySequence",
                                                               "ListTags",
                                                               "Evictions",
                                                               "Status",
                                                               "TimeRange",
                                                               "FindChanges",
                                                               "WindowAggregate",
                                                               "FindEpisodes",
                                                               "FindBucketPatterns",
                                                               "SeriesWalk"};
    return index < names.size() ? names[index] : "Unknown";
}

template <StatsRecord T>
void route_request(Dispatcher<T>& dispatcher, DispatcherMessage<T>&& message) {
    const std::string tag = message.tag;
    const std::size_t kind = message.request.index();
    try {
        dispatcher.handle_message(std::move(message));
    } catch (const std::exception& fault) {
        // The message (and so its reply channel) is gone: the caller sees a storage error.
        CV_ERROR(kTarget, "Dispatcher fault while routing a request, reply dropped", {"tag", tag},
                 {"request", request_kind_name(kind)}, {"error", fault.what()});
    }
}

// A message and the requests batched with it, one after another; a fault drops only its own reply.
template <StatsRecord T>
void handle_request(Dispatcher<T>& dispatcher, DispatcherMessage<T>&& message) {
    std::vector<DispatcherMessage<T>> batch = std::move(message.batch);
    route_request(dispatcher, std::move(message));
    for (auto& more : batch) route_request(dispatcher, std::move(more));
}

template <StatsRecord T>
void handle_notice(Dispatcher<T>& dispatcher, ActorNotice&& notice) {
    try {
        dispatcher.handle_notice(std::move(notice));
    } catch (const std::exception& fault) {
        CV_ERROR(kTarget, "Dispatcher fault while handling an actor report", {"error", fault.what()});
    }
}

}  // namespace

std::uint64_t draw_run_salt() {
    std::array<std::byte, 8> bytes{};
    if (!platform::try_fill_random(bytes)) {
        CV_WARN(kTarget, "getrandom failed drawing the series run salt; falling back to time XOR pid");
        return fallback_salt();
    }
    std::uint64_t salt = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) salt |= std::to_integer<std::uint64_t>(bytes[i]) << (8 * i);
    return salt;
}

template <StatsRecord T>
boost::asio::awaitable<void> run_dispatcher(boost::asio::any_io_executor executor,
                                            DispatcherSettings settings,
                                            runtime::Receiver<DispatcherMessage<T>> requests,
                                            runtime::Sender<ActorNotice> notice_sender,
                                            runtime::Receiver<ActorNotice> notices, std::uint64_t run_salt) {
    // Actors are spawned on the plain executor, not on this task's strand, so that they run in parallel.
    runtime::WaitGroup actors_running;
    std::optional<Dispatcher<T>> dispatcher(std::in_place, settings, std::move(notice_sender), run_salt,
                                            std::move(executor), actors_running);
    dispatcher->log_start();
    // Requests come before actor notices: a notice is taken only while no request is waiting. The
    // loop waits on the request channel alone; a notice raises that channel's alarm, so waiting
    // costs the same as a plain receive.
    notices.raise_on_item(requests.alarm());
    for (;;) {
        auto message = requests.try_receive();
        if (message) {
            handle_request(*dispatcher, std::move(*message));
            continue;
        }
        if (message.error() == runtime::TryReceiveError::Closed) {
            CV_DEBUG(kTarget, "Dispatcher request channel closed, shutting down");
            break;
        }
        // Lowered before the notices are looked at, so a notice queued from here on raises it again.
        (void)requests.take_alarm();
        if (auto notice = notices.try_receive()) {
            handle_notice(*dispatcher, std::move(*notice));
            continue;
        }
        co_await requests.async_wait_ready(boost::asio::use_awaitable);
    }
    // Dropping the routing state drops every actor's command sender: each actor answers what is
    // queued and ends. The dispatcher ends only after its last actor, so that whoever waits for the
    // dispatcher (the shutdown drain) also waits for every actor. Idle reports that actors send
    // meanwhile queue up (or are dropped when the channel is full) and go with the notice receiver.
    dispatcher.reset();
    co_await actors_running.wait_empty();
}

template <StatsRecord T>
DispatcherHandle<T> spawn_dispatcher_with_salt(const boost::asio::any_io_executor& executor,
                                               DispatcherSettings settings, std::uint64_t run_salt) {
    auto [request_sender, request_receiver] =
        runtime::make_channel<DispatcherMessage<T>>(static_cast<std::size_t>(settings.handler_channel_size));
    auto [notice_sender, notice_receiver] = runtime::make_channel<ActorNotice>(kNoticeChannelSize);
    auto task = runtime::spawn(
        executor, run_dispatcher<T>(executor, settings, std::move(request_receiver), std::move(notice_sender),
                                    std::move(notice_receiver), run_salt));
    return DispatcherHandle<T>(std::move(request_sender), std::move(task));
}

template <StatsRecord T>
DispatcherHandle<T> spawn_dispatcher(const boost::asio::any_io_executor& executor,
                                     DispatcherSettings settings) {
    return spawn_dispatcher_with_salt<T>(executor, settings, draw_run_salt());
}

#define CORVANTIS_STORAGE_DISPATCHER(T)                                                             \
    template DispatcherHandle<T> spawn_dispatcher<T>(const boost::asio::any_io_executor&,           \
                                                     DispatcherSettings);                           \
    template DispatcherHandle<T> spawn_dispatcher_with_salt<T>(const boost::asio::any_io_executor&, \
                                                               DispatcherSettings, std::uint64_t);  \
    template boost::asio::awaitable<void> run_dispatcher<T>(                                        \
        boost::asio::any_io_executor, DispatcherSettings, runtime::Receiver<DispatcherMessage<T>>,  \
        runtime::Sender<ActorNotice>, runtime::Receiver<ActorNotice>, std::uint64_t);

CORVANTIS_STORAGE_DISPATCHER(models::ClientStats)
CORVANTIS_STORAGE_DISPATCHER(models::ServerStats)
#undef CORVANTIS_STORAGE_DISPATCHER

}  // namespace corvantis::storage
