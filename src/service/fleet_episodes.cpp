// The episode questions: episodes over the selected tags, and the tags whose episodes came close to
// a reference tag's. Episodes travel as compact values (the storage episode, its ordering keys and
// where it came from) until the last cut; only the kept ones are written.
#include <fmt/format.h>

#include <algorithm>

#include "json/writer.hpp"
#include "service/episode_merge.hpp"
#include "service/fleet.hpp"
#include "service/fleet_walk.hpp"

namespace corvantis::service {
namespace {

namespace asio = boost::asio;
using namespace fleet_walk;
using logging::Level;

// Turns `skew_secs` into nanoseconds for the correlated call, so that a skew of 30 s becomes
// 30,000,000,000 ns; that is the unit the reference intervals and the dilated time bounds use.
constexpr std::uint64_t kNanosPerSecond = 1000000000;

// ---- one tag's episode walk (episodes and correlated) ---------------------------------------------

constexpr StepEvents kEpisodeEvents{"Episodes walk: tag vanished between list and read",
                                    "Episodes walk rejected: server overloaded",
                                    "Unexpected dispatcher result for episode walk"};

// Shared by the single-tag walk and by `EpisodeWalks::succeeded`, so the reference walk and every
// kept-tag read log the same debug event, with the walk's debug text and the number of episodes
// returned.
void log_episodes_walk(const storage::response::Episodes& reply, const std::string& tag, std::string_view type,
                       const storage::EpisodeSpec& spec, const logging::SpanStack& spans) {
    CV_LOG_IN(spans, Level::Debug, kTarget, "Episodes walk succeeded", {"tag", tag}, {"type", type},
              {"walk", storage::debug_text(spec)}, {"episodes", reply.payload.episodes.size()});
}

// Reads one named tag outside the kept-tag reader. Correlate uses it for the reference walk and
// the any-delta threshold walk. The reply comes back unchanged: episodes, Vanished, Busy or
// StorageError. The caller decides what each case means.
template <models::StatsRecord T>
asio::awaitable<TagReply<storage::response::Episodes>> walk_tag_episodes(storage::DispatcherHandle<T> dispatcher,
                                                                         std::string tag, std::string_view type,
                                                                         storage::EpisodeSpec spec,
                                                                         WindowFields window,
                                                                         logging::SpanStack spans) {
    // The window goes through as either a sample count or `from`/`to` bounds, as `window_fields`
    // produced them.
    storage::StorageRequest<T> request = storage::request::FindEpisodes{spec, window.samples, window.from, window.to};
    auto reply = co_await exchange<T, storage::response::Episodes>(dispatcher, tag, std::move(request),
                                                                  kEpisodeEvents, spans);
    // Only a success is logged here; the vanished, overloaded and unexpected texts are handed to
    // `exchange` through `kEpisodeEvents`.
    if (const auto* ok = std::get_if<storage::response::Episodes>(&reply)) log_episodes_walk(*ok, tag, type, spec, spans);
    co_return reply;
}

// Reads each tag with one episode walk, the same walk and window for every tag.
struct EpisodeWalks {
    using Reply = storage::response::Episodes;
    // Uses the same event texts as the single walk, so a kept-tag read and a reference walk log
    // alike.
    static constexpr StepEvents kEvents = kEpisodeEvents;
    // One tag at a time: a reply holds every episode of a whole ring.
    static constexpr std::size_t kBatch = 1;

    // One spec and one window are shared by every tag; nothing here varies per tag.
    storage::EpisodeSpec spec;
    WindowFields window;

    // The tag argument is ignored because every tag gets an identical request.
    template <models::StatsRecord T>
    storage::StorageRequest<T> request(std::string_view) const {
        return storage::request::FindEpisodes{spec, window.samples, window.from, window.to};
    }
    void succeeded(const Reply& reply, const std::string& tag, std::string_view type,
                   const logging::SpanStack& spans) const {
        log_episodes_walk(reply, tag, type, spec, spans);
    }
};

// ---- episodes -------------------------------------------------------------------------------------

struct EpisodesStep : EpisodeWalks {
    // Must outlive the step. Slots below `kept->client.size()` are client tags and the rest are
    // server tags. With three client tags, slot 3 is the first server tag.
    const KeptTags* kept = nullptr;
    // Indexed by slot; filled from `kept.ranks()` and carried into each merged episode as an
    // ordering key.
    std::vector<std::uint32_t> ranks;
    // Receives every episode of every tag. It keeps only what the limit and direction allow, and
    // it records whether anything was cut.
    EpisodeMerge merge;
    // Running sequence number across all tags in reading order. It lets the merge tell apart
    // episodes whose other keys are equal.
    std::uint64_t merged = 0;

    void take(storage::response::Episodes& reply, std::size_t slot) {
        const bool server = slot >= kept->client.size();
        for (auto& episode : reply.payload.episodes) {
            // Keys are computed before the episode is moved into the merge, because the move
            // leaves `episode` hollow.
            const EpisodeKeys keys = episode_keys(episode);
            merge.add(MergedEpisode{std::move(episode), keys, merged++, ranks[slot], static_cast<std::uint32_t>(slot)},
                      server);
        }
    }
};

// The names of the seven client gauges, joined for the refusal message.
std::string invalid_gauge(std::string_view field) {
    // The list comes from the ClientStats traits, so the refusal names whatever gauges those
    // traits declare.
    return fmt::format("invalid field '{}': valid gauge fields are: {}", field,
                       fmt::join(models::RecordTraits<models::ClientStats>::gauge_names, ", "));
}

// ---- correlated -----------------------------------------------------------------------------------

// One candidate tag with the episodes that matched.
struct MatchRow {
    // Index into the candidate `KeptTags`. The tag text is looked up only when ordering or
    // writing.
    std::uint32_t slot = 0;
    // Sum of the matched episodes' overlap with the reference intervals, truncated to whole
    // milliseconds.
    std::uint64_t overlap_ms = 0;
    // Largest peak among the matched episodes only; unmatched episodes of the tag do not raise it.
    std::uint64_t peak = 0;
    std::vector<storage::Episode> episodes;
};

// Overlap descending, peak descending, tag ascending, then candidate order.
struct MatchBefore {
    const KeptTags* kept = nullptr;
    // Strict weak order for the bounded selection. For example, two rows with 500 ms overlap and
    // peaks 9 and 4 rank the peak-9 row first. Tag text is compared only when overlap and peak
    // both tie.
    bool operator()(const MatchRow& a, const MatchRow& b) const {
        if (a.overlap_ms != b.overlap_ms) return a.overlap_ms > b.overlap_ms;
        if (a.peak != b.peak) return a.peak > b.peak;
        const std::string_view tag_a = kept->tag(a.slot);
        const std::string_view tag_b = kept->tag(b.slot);
        if (tag_a != tag_b) return tag_a < tag_b;
        // Slots are unique per candidate, so this last key makes the order total even for
        // duplicate tag texts.
        return a.slot < b.slot;
    }
};

struct CandidateStep : EpisodeWalks {
    // Built from the reference tag's episodes widened by the skew; it decides both whether an
    // episode matches and how much it overlaps.
    const ReferenceIntervals* reference = nullptr;
    // Holds at most `plan.limit` rows under `MatchBefore` and reports through `cut()` whether more
    // were offered.
    BoundedSelection<MatchRow, MatchBefore> rows;
    // Counts every reply taken, including tags with no matching episode, which then appear only in
    // `checked`.
    std::uint64_t checked = 0;

    void take(storage::response::Episodes& reply, std::size_t slot) {
        ++checked;
        MatchRow row{static_cast<std::uint32_t>(slot), 0, 0, {}};
        // A wide accumulator so the sum of many per-episode overlaps cannot wrap before it is
        // clamped below.
        WideSum overlap = 0;
        for (auto& episode : reply.payload.episodes) {
            const EpisodeKeys keys = episode_keys(episode);
            if (!reference->matches(keys.start_timestamp, keys.end_timestamp)) continue;
            overlap += reference->overlap(keys.start_timestamp, keys.end_timestamp);
            row.peak = std::max(row.peak, keys.peak);
            row.episodes.push_back(std::move(episode));
        }
        // A tag with no matching episode is never offered, so it cannot take a place in the
        // bounded selection.
        if (row.episodes.empty()) return;
        // Clamps the wide sum to the largest uint64 before the millisecond division, which drops
        // any sub-millisecond remainder.
        const std::uint64_t overlap_ns = overlap > static_cast<WideSum>(UINT64_MAX) ? UINT64_MAX
                                                                                  : static_cast<std::uint64_t>(overlap);
        row.overlap_ms = overlap_ns / kNanosPerMilli;
        rows.offer(std::move(row));
    }
};

// The arguments of one correlated call after every check.
struct CorrelatedPlan {
    std::string type;
    std::string reference;
    std::string field;
    bool gauge = false;
    std::optional<std::uint64_t> threshold;  // none: derive it from the reference ("auto")
    // Passed into the spec; `parse_gap` supplies its value or default.
    std::uint64_t gap = 0;
    // Fits in signed 64 bits because the skew is capped at 3,600 s. It is cast to int64 for the
    // intervals and the bound dilation.
    std::uint64_t skew_ns = 0;
    WindowSelection window;
    // Same as `window` in samples mode. In time mode it is widened by the skew on both ends so
    // candidate episodes near the edges are still read.
    WindowSelection candidate_window;
    std::uint64_t limit = 0;
    OptionalText tag_contains;

    std::string_view kind() const noexcept { return gauge ? "gauge" : "counter"; }
    // True for a `from`/`to` window. The answer then omits `samples`, since no sample count
    // applies.
    bool window_mode() const noexcept { return std::holds_alternative<TimeWindow>(window); }
    storage::EpisodeSpec spec(std::uint64_t value) const {
        if (gauge) return storage::episode_spec::Gauge{field, value, gap};
        return storage::episode_spec::Counter{field, value, gap};
    }
    // The answer with no matches. It is used when the reference vanished or walked to no episodes,
    // and it is built without reading any candidate.
    std::string empty_answer() const {
        return format_correlated_result(reference, type, field, kind(), window_mode());
    }
};

constexpr StepEvents kProbeEvents{"Correlated gauge-max probe: tag vanished before the reference walk",
                                  "Correlated gauge-max probe rejected: server overloaded",
                                  "Unexpected dispatcher result for correlated gauge-max probe"};

// The threshold an "auto" call walks with, or the call's answer when the reference decides it.
using Threshold = std::variant<std::uint64_t, FleetAnswerResult>;

// Picks a threshold for "auto". A gauge takes half the reference's gauge maximum over the window,
// so 90 gives 45. A counter first walks at delta 1, then takes half the largest episode peak, but
// at least 1: a peak of 10 gives 5 and a peak of 1 gives 1. Busy and StorageError pass through.
template <models::StatsRecord T>
asio::awaitable<Threshold> derive_threshold(storage::DispatcherHandle<T> dispatcher, const CorrelatedPlan* plan,
                                            logging::SpanStack spans) {
    const WindowFields window = window_fields(plan->window);
    if (plan->gauge) {
        storage::StorageRequest<T> probe =
            storage::request::WindowAggregate{window.samples, window.from, window.to, plan->field};
        auto reply = co_await exchange<T, storage::response::WindowAggregate>(dispatcher, plan->reference,
                                                                             std::move(probe), kProbeEvents, spans);
        if (const auto* ok = std::get_if<storage::response::WindowAggregate>(&reply)) {
            CV_LOG_IN(spans, Level::Debug, kTarget, "Correlated gauge-max probe succeeded",
                      {"tag", plan->reference}, {"gauge_max", storage::debug_text(ok->payload.gauge_max)});
            // No gauge maximum counts as 0, giving threshold 0.
            co_return ok->payload.gauge_max.value_or(0) / 2;
        }
        // A reference that vanished before the probe ends the call with the empty answer, not an
        // error.
        if (std::holds_alternative<Vanished>(reply)) co_return fleet::Answer{plan->empty_answer()};
        if (std::holds_alternative<outcome::Busy>(reply)) co_return outcome::Busy{};
        co_return outcome::StorageError{};
    }
    // A threshold of 1 finds the reference's counter episodes at the lowest delta, so their peaks
    // can scale the real threshold.
    const storage::EpisodeSpec any_delta = storage::episode_spec::Counter{plan->field, 1, plan->gap};
    auto reply = co_await walk_tag_episodes<T>(dispatcher, plan->reference, plan->type, any_delta, window, spans);
    if (auto* ok = std::get_if<storage::response::Episodes>(&reply)) {
        if (ok->payload.episodes.empty()) co_return fleet::Answer{plan->empty_answer()};
        std::uint64_t peak = 0;
        for (const auto& episode : ok->payload.episodes) peak = std::max(peak, episode_keys(episode).peak);
        co_return std::max<std::uint64_t>(peak / 2, 1);
    }
    if (std::holds_alternative<Vanished>(reply)) co_return fleet::Answer{plan->empty_answer()};
    if (std::holds_alternative<outcome::Busy>(reply)) co_return outcome::Busy{};
    co_return outcome::StorageError{};
}

// Writes the answer by hand with each object's keys in ascending order: checked, match_count,
// matches, reference, then truncated at top level.
std::string correlated_answer(const CorrelatedPlan& plan, std::uint64_t threshold,
                              const std::vector<storage::Episode>& reference, CandidateStep& step,
                              const KeptTags& candidates, std::uint64_t samples) {
    // `cut()` must be read before `taken()` consumes the selection.
    const bool truncated = step.rows.cut();
    const auto rows = std::move(step.rows).taken();
    std::string out = R"({"checked":)";
    json::append_uint(out, step.checked);
    out += R"(,"match_count":)";
    json::append_uint(out, rows.size());
    out += R"(,"matches":[)";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i != 0) out += ',';
        const std::string& tag = candidates.tag(rows[i].slot);
        out += R"({"episodes":[)";
        for (std::size_t j = 0; j < rows[i].episodes.size(); ++j) {
            if (j != 0) out += ',';
            append_episode(out, rows[i].episodes[j], tag, plan.type, plan.field);
        }
        out += R"(],"overlap_ms":)";
        json::append_uint(out, rows[i].overlap_ms);
        out += R"(,"tag":)";
        json::append_string(out, tag);
        out += R"(,"type":)";
        json::append_string(out, plan.type);
        out += '}';
    }
    out += R"(],"reference":{"episodes":[)";
    for (std::size_t i = 0; i < reference.size(); ++i) {
        if (i != 0) out += ',';
        append_episode(out, reference[i], plan.reference, plan.type, plan.field);
    }
    out += R"(],"field":)";
    json::append_string(out, plan.field);
    out += R"(,"kind":)";
    json::append_string(out, plan.kind());
    // `samples` appears only for a samples window; the 0 passed in time mode is never written.
    if (!plan.window_mode()) {
        out += R"(,"samples":)";
        json::append_uint(out, samples);
    }
    out += R"(,"tag":)";
    json::append_string(out, plan.reference);
    // `threshold_used` is written only for an "auto" call, where the caller did not know the
    // value.
    if (!plan.threshold) {
        out += R"(,"threshold_used":)";
        json::append_uint(out, threshold);
    }
    out += R"(,"type":)";
    json::append_string(out, plan.type);
    out += '}';
    // Added only when the limit dropped rows; absent otherwise rather than false.
    if (truncated) out += R"(,"truncated":true)";
    out += '}';
    return out;
}

// Runs in a fixed order: threshold, reference walk, listing, candidate reads, answer. Each stage
// can end the call early, and candidates are listed only after the reference produced episodes.
template <models::StatsRecord T>
asio::awaitable<Outcome<FleetAnswerResult>> correlate(SharedAppState state, storage::DispatcherHandle<T> dispatcher,
                                                      CorrelatedPlan plan, logging::SpanStack spans) {
    std::uint64_t threshold = plan.threshold.value_or(0);
    if (!plan.threshold) {
        auto derived = co_await derive_threshold<T>(dispatcher, &plan, spans);
        // The derived value can itself be the final outcome: an empty answer, Busy or
        // StorageError.
        if (auto* answer = std::get_if<FleetAnswerResult>(&derived)) co_return std::move(*answer);
        threshold = std::get<std::uint64_t>(derived);
    }
    const storage::EpisodeSpec spec = plan.spec(threshold);

    auto walked = co_await walk_tag_episodes<T>(dispatcher, plan.reference, plan.type, spec,
                                                window_fields(plan.window), spans);
    if (std::holds_alternative<outcome::Busy>(walked)) co_return outcome::Busy{};
    if (std::holds_alternative<outcome::StorageError>(walked)) co_return outcome::StorageError{};
    auto* found = std::get_if<storage::response::Episodes>(&walked);
    // Any reply other than episodes, Busy or StorageError, that is a vanished reference, gives the
    // empty answer, as do zero episodes.
    if (found == nullptr || found->payload.episodes.empty()) co_return fleet::Answer{plan.empty_answer()};
    const std::vector<storage::Episode> reference = std::move(found->payload.episodes);
    // The intervals are built once and shared by every candidate through a pointer in the step.
    const ReferenceIntervals intervals(reference, static_cast<std::int64_t>(plan.skew_ns));

    auto listing = co_await list_tags(dispatcher, spans);
    // Only the listing of type T is made, since a correlated call walks one type.
    if (const auto failure = judge_control_reads(listing)) co_return as_result<FleetAnswerResult>(*failure);
    std::vector<std::string> listed = std::move(std::get<tags::Tags>(listing).tags);
    // The reference itself is dropped, and only `tag_contains` filters; there is no exact tag
    // filter here.
    std::erase_if(listed, [&](const std::string& t) {
        return t == plan.reference || !tag_matches_filter(t, std::nullopt, view(plan.tag_contains));
    });
    KeptTags candidates;
    // Candidates fill only the side matching T, so slot numbers index straight into that side's
    // vector.
    if constexpr (std::is_same_v<T, ClientStats>) {
        candidates.client = std::move(listed);
    } else {
        candidates.server = std::move(listed);
    }

    CandidateStep step{{spec, window_fields(plan.candidate_window)}, &intervals,
                       BoundedSelection<MatchRow, MatchBefore>(plan.limit, false, MatchBefore{&candidates}), 0};
    // Reads every candidate before returning; the first busy or failed read decides the failure.
    const auto failure = co_await read_kept_tags(state, &candidates, &step, spans);
    if (failure) co_return as_result<FleetAnswerResult>(*failure);
    const auto* samples = std::get_if<SamplesWindow>(&plan.window);
    co_return fleet::Answer{
        correlated_answer(plan, threshold, reference, step, candidates, samples ? samples->samples : 0)};
}

}  // namespace

// Checks its arguments in a fixed order: type, kind, the field rules of that kind, window,
// threshold, gap, limit, direction. The first refusal is returned.
asio::awaitable<Outcome<EpisodesResult>> get_episodes(SharedAppState state, EpisodesArguments args,
                                                      logging::SpanStack spans) {
    const auto selection = fleet_selection(args.type);
    if (!selection) co_return std::unexpected(invalid_fleet_type(args.type));
    const auto kind = parse_episode_kind(view(args.kind), view(args.field));
    if (!kind) co_return std::unexpected(refused(kind.error()));

    // By default both sides can walk the field; a gauge or a counter fit narrows this.
    FieldFit fit{true, true};
    if (*kind == EpisodeKind::Session) {
        // A session walk uses no field or threshold, so supplying any of these four is refused
        // rather than ignored.
        const std::pair<std::string_view, const OptionalText*> not_taken[] = {
            {"field", &args.field}, {"min_delta", &args.min_delta}, {"min_value", &args.min_value}, {"gap", &args.gap}};
        for (const auto& [name, value] : not_taken) {
            if (*value) co_return std::unexpected(refused(fmt::format("kind=session does not take {}", name)));
        }
    } else if (!args.field) {
        co_return std::unexpected(refused("missing required argument: field"));
    } else if (*kind == EpisodeKind::Gauge) {
        if (args.type == kServerType) co_return std::unexpected(refused(no_server_gauges(*args.field)));
        if (!is_client_gauge(*args.field)) co_return std::unexpected(refused(invalid_gauge(*args.field)));
        // Gauges exist only on client records, so a `both` selection walks client tags alone.
        fit = FieldFit{true, false};
    } else {
        // The counter field decides which record types carry it; a field of one type alone narrows
        // the walk to that side.
        auto counter_fit = fit_counter_field(*args.field, args.type);
        if (!counter_fit) co_return std::unexpected(refused(std::move(counter_fit.error())));
        fit = *counter_fit;
    }

    auto window = parse_window(view(args.samples), view(args.from), view(args.to), state->max_query_limit);
    if (!window) co_return std::unexpected(refused(std::move(window.error())));
    // The threshold argument of the other kind is not read at all.
    std::uint64_t threshold = 0;
    if (*kind == EpisodeKind::Counter) {
        auto min_delta = parse_min_delta(view(args.min_delta));
        if (!min_delta) co_return std::unexpected(refused(std::move(min_delta.error())));
        threshold = *min_delta;
    } else if (*kind == EpisodeKind::Gauge) {
        auto min_value = parse_min_value(view(args.min_value));
        if (!min_value) co_return std::unexpected(refused(std::move(min_value.error())));
        threshold = *min_value;
    }
    auto gap = parse_gap(view(args.gap));
    if (!gap) co_return std::unexpected(refused(std::move(gap.error())));
    // Stays a session spec unless one of the two lines below replaces it.
    storage::EpisodeSpec spec = storage::episode_spec::Session{};
    if (*kind == EpisodeKind::Counter) spec = storage::episode_spec::Counter{*args.field, threshold, *gap};
    if (*kind == EpisodeKind::Gauge) spec = storage::episode_spec::Gauge{*args.field, threshold, *gap};
    auto limit = parse_fleet_limit(view(args.limit), state->max_query_limit);
    if (!limit) co_return std::unexpected(refused(std::move(limit.error())));
    // With no direction given, the newest episodes are kept.
    Direction direction = Direction::Backward;
    if (args.direction) {
        auto parsed = parse_direction(*args.direction);
        if (!parsed) co_return std::unexpected(refused(std::move(parsed.error())));
        direction = *parsed;
    }

    // A side is listed only if the type selects it and the field fits it. For example, `both` with
    // a gauge field lists client tags only.
    const Selection walked{selection->client && fit.client, selection->server && fit.server};
    auto listings = co_await list_selected(state, walked, spans);
    // Both listings are judged before any tag is read, so a failed listing ends the call without
    // storage reads.
    if (const auto failure = judge_control_reads(listings.client, listings.server)) {
        co_return as_result<EpisodesResult>(*failure);
    }
    const KeptTags kept = keep_filtered(std::move(listings), view(args.tag), view(args.tag_contains));
    // The second merge argument is true for backward, so the cut keeps the newest end; forward
    // keeps the oldest.
    EpisodesStep step{{spec, window_fields(*window)}, &kept, kept.ranks(),
                      EpisodeMerge(*limit, direction == Direction::Backward), 0};
    const auto failure = co_await read_kept_tags(state, &kept, &step, spans);
    if (failure) co_return as_result<EpisodesResult>(*failure);

    fleet::Episodes found;
    // Read before `taken()` consumes the merge.
    found.truncated = step.merge.cut();
    // Sessions carry no field, so `field` stays empty for them.
    if (*kind != EpisodeKind::Session) found.field = *args.field;
    for (auto& merged : std::move(step.merge).taken()) {
        found.episodes.push_back(
            EpisodeEntry{kept.tag(merged.slot), kept.type(merged.slot), std::move(merged.episode), merged.keys});
    }
    co_return found;
}

// Checks run in order: type, tag, field, field fit, window, threshold, gap, skew, limit. Then the
// time bounds are widened and the call goes to the typed dispatcher.
asio::awaitable<Outcome<FleetAnswerResult>> get_correlated(SharedAppState state, CorrelatedArguments args,
                                                           logging::SpanStack spans) {
    // Unlike the other questions, `both` is refused: one reference is compared with tags of its
    // own type only.
    if (args.type != kClientType && args.type != kServerType) {
        co_return std::unexpected(
            refused(fmt::format("invalid type '{}': must be 'client' or 'server'", args.type)));
    }
    if (!args.tag) co_return std::unexpected(refused("missing required argument: tag"));
    if (!args.field) co_return std::unexpected(refused("missing required argument: field"));
    CorrelatedPlan plan;
    plan.type = args.type;
    plan.reference = *args.tag;
    plan.field = *args.field;
    // The field name alone selects gauge or counter, so which threshold argument is read follows
    // from it.
    plan.gauge = is_client_gauge(plan.field);
    if (plan.gauge) {
        if (plan.type == kServerType) co_return std::unexpected(refused(no_server_gauges(plan.field)));
    } else if (auto fit = fit_counter_field(plan.field, plan.type); !fit) {
        co_return std::unexpected(refused(std::move(fit.error())));
    }
    auto window = parse_window(view(args.samples), view(args.from), view(args.to), state->max_query_limit);
    if (!window) co_return std::unexpected(refused(std::move(window.error())));
    plan.window = *window;
    const OptionalText& threshold_text = plan.gauge ? args.min_value : args.min_delta;
    // Only the exact text "auto" leaves the threshold unset for derivation. Any other value goes
    // to the parser, including an absent one.
    if (threshold_text != "auto") {
        auto threshold = plan.gauge ? parse_min_value(view(threshold_text)) : parse_min_delta(view(threshold_text));
        if (!threshold) co_return std::unexpected(refused(std::move(threshold.error())));
        plan.threshold = *threshold;
    }
    auto gap = parse_gap(view(args.gap));
    if (!gap) co_return std::unexpected(refused(std::move(gap.error())));
    plan.gap = *gap;
    auto skew_secs = parse_skew_secs(view(args.skew_secs));
    if (!skew_secs) co_return std::unexpected(refused(std::move(skew_secs.error())));
    auto limit = parse_fleet_limit(view(args.limit), state->max_query_limit);
    if (!limit) co_return std::unexpected(refused(std::move(limit.error())));
    plan.limit = *limit;
    plan.tag_contains = std::move(args.tag_contains);

    // At most 3,600 s: the skew fits in signed nanoseconds; the dilated bounds saturate.
    plan.skew_ns = *skew_secs * kNanosPerSecond;
    // Only a time window is widened. With a 60 s skew, `from` moves 60,000,000,000 ns earlier and
    // `to` the same later, saturating at the int64 ends. A samples window is used unchanged.
    plan.candidate_window = plan.window;
    if (auto* bounds = std::get_if<TimeWindow>(&plan.candidate_window)) {
        const auto skew = static_cast<std::int64_t>(plan.skew_ns);
        if (bounds->from) bounds->from = saturating_sub(*bounds->from, skew);
        if (bounds->to) bounds->to = saturating_add(*bounds->to, skew);
    }

    // Any type other than client reaching here is server, because the first check allowed only
    // these two.
    if (plan.type == kClientType) {
        co_return co_await correlate<models::ClientStats>(state, state->client_dispatcher, std::move(plan),
                                                          std::move(spans));
    }
    co_return co_await correlate<models::ServerStats>(state, state->server_dispatcher, std::move(plan),
                                                      std::move(spans));
}

}  // namespace corvantis::service
