// The overview, health and bucket-pattern questions, the walk they share with the episode
// questions, and the mappers of the fleet outcomes.
#include "service/fleet.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "json/writer.hpp"
#include "service/fleet_walk.hpp"
#include "service/operations.hpp"

namespace corvantis::service {

namespace fleet_walk {

// Maps the three accepted type texts to the sides to read; any other text gives nullopt, which the
// callers turn into `invalid_fleet_type`.
std::optional<Selection> fleet_selection(std::string_view type) noexcept {
    if (type == kClientType) return Selection{true, false};
    if (type == kServerType) return Selection{false, true};
    if (type == "both") return Selection{true, true};
    return std::nullopt;
}

ArgumentError invalid_fleet_type(std::string_view type) {
    return ArgumentError{fmt::format("invalid type '{}': must be 'client', 'server', or 'both'", type)};
}

// Gives each slot the rank of its tag text among the distinct texts, in byte order. A tag listed
// on both sides gets one rank. Example: slot texts ["b", "a", "b"] sort and dedupe to ["a", "b"],
// so the ranks are [1, 0, 1]. The ranks break ties by tag in the span order below.
std::vector<std::uint32_t> KeptTags::ranks() const {
    std::vector<std::string_view> texts;
    texts.reserve(size());
    for (std::size_t slot = 0; slot < size(); ++slot) texts.emplace_back(tag(slot));
    std::vector<std::string_view> sorted = texts;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::vector<std::uint32_t> ranks;
    ranks.reserve(texts.size());
    for (const std::string_view text : texts) {
        const auto at = std::lower_bound(sorted.begin(), sorted.end(), text);
        ranks.push_back(static_cast<std::uint32_t>(at - sorted.begin()));
    }
    return ranks;
}

// Lists the client side, then the server side, one after the other. A side that is not selected is
// not asked.
boost::asio::awaitable<Listings> list_selected(SharedAppState state, Selection selection,
                                               logging::SpanStack spans) {
    Listings listings;
    if (selection.client) listings.client = co_await list_tags(state->client_dispatcher, spans);
    if (selection.server) listings.server = co_await list_tags(state->server_dispatcher, spans);
    co_return listings;
}

namespace {
// A listing that is not a tag list yields no tags here. The matching tags are moved out of the
// listing, so the listing must not be read for tags again.
std::vector<std::string> filtered(TagsResult& listing, std::optional<std::string_view> tag,
                                  std::optional<std::string_view> tag_contains) {
    auto* listed = std::get_if<tags::Tags>(&listing);
    if (listed == nullptr) return {};
    std::erase_if(listed->tags,
                  [&](const std::string& t) { return !tag_matches_filter(t, tag, tag_contains); });
    return std::move(listed->tags);
}
}  // namespace

// Takes the listings by value, so both tag vectors move into KeptTags. The client list is passed
// first.
KeptTags keep_filtered(Listings listings, std::optional<std::string_view> tag,
                       std::optional<std::string_view> tag_contains) {
    return KeptTags{filtered(listings.client, tag, tag_contains), filtered(listings.server, tag, tag_contains)};
}

// A samples window leaves from and to empty; a time window leaves samples empty. Either way only
// one form of window reaches the storage request.
WindowFields window_fields(const WindowSelection& window) noexcept {
    if (const auto* samples = std::get_if<SamplesWindow>(&window)) return {samples->samples, {}, {}};
    const auto& bounds = std::get<TimeWindow>(window);
    return {std::nullopt, bounds.from, bounds.to};
}

namespace {
// A linear search over the record type's counter names.
template <models::StatsRecord T>
bool is_counter_of(std::string_view field) noexcept {
    const auto& names = models::RecordTraits<T>::counter_names;
    return std::find(names.begin(), names.end(), field) != names.end();
}

// The message names the record type and lists every counter name of that type, joined by ", ".
template <models::StatsRecord T>
std::string invalid_counter(std::string_view field) {
    return fmt::format("invalid field '{}': valid {} fields are: {}", field, models::RecordTraits<T>::type_text,
                       fmt::join(models::RecordTraits<T>::counter_names, ", "));
}
}  // namespace

// Only client records are searched: server records have no gauges, as `no_server_gauges` reports.
bool is_client_gauge(std::string_view field) noexcept {
    const auto& names = models::RecordTraits<ClientStats>::gauge_names;
    return std::find(names.begin(), names.end(), field) != names.end();
}

// Checks the field against both record types and, for a single type, rejects it unless that type
// has it. For "both" it fails only when neither type has it, and then lists the client counters.
// Example: a client-only counter with type "both" gives {client true, server false}, and
// `get_buckets` then walks only client tags.
Parsed<FieldFit> fit_counter_field(std::string_view field, std::string_view type) {
    const FieldFit fit{is_counter_of<ClientStats>(field), is_counter_of<ServerStats>(field)};
    if (type == kServerType) {
        if (!fit.server) return std::unexpected(invalid_counter<ServerStats>(field));
    } else if (type == kClientType) {
        if (!fit.client) return std::unexpected(invalid_counter<ClientStats>(field));
    } else if (!fit.client && !fit.server) {
        return std::unexpected(invalid_counter<ClientStats>(field));
    }
    return fit;
}

std::string no_server_gauges(std::string_view field) {
    return fmt::format("invalid field '{}': server records have no gauges", field);
}

}  // namespace fleet_walk

namespace {

namespace asio = boost::asio;
using namespace fleet_walk;
using logging::Level;

// "truncated": true, written only when a cut dropped something.
void append_truncated(std::string& out, bool truncated) {
    // The key is left out entirely when nothing was dropped.
    if (truncated) out += R"(,"truncated":true)";
}

// Each row is serialized by `json::write`, with commas between rows.
void append_json_array(std::string& out, const std::vector<boost::json::object>& rows) {
    out += '[';
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i != 0) out += ',';
        json::write(out, rows[i]);
    }
    out += ']';
}

// The rows already hold serialized JSON and are copied in as text. The reserve counts 2 for the
// brackets plus each row's text and one separator, one more separator than needed.
void append_rows(std::string& out, const std::vector<AggregateRow>& rows) {
    std::size_t size = 2;
    for (const auto& row : rows) size += row.json.size() + 1;
    out.reserve(out.size() + size);
    out += '[';
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i != 0) out += ',';
        out += rows[i].json;
    }
    out += ']';
}

// ---- window aggregates (overview and health) ------------------------------------------------------

constexpr StepEvents kOverviewEvents{"Overview aggregate: tag vanished between list and read",
                                     "Overview aggregate rejected: server overloaded",
                                     "Unexpected dispatcher result for window aggregate"};
constexpr StepEvents kHealthEvents{"Health aggregate: tag vanished between list and read",
                                   "Health aggregate rejected: server overloaded",
                                   "Unexpected dispatcher result for window aggregate"};

// The gauge whose maximum a row reports: client rows name rtt_p99_ns, server rows none.
std::optional<std::string> row_gauge(std::string_view type) {
    // Server rows ask storage for no gauge maximum.
    if (type == kClientType) return std::string("rtt_p99_ns");
    return std::nullopt;
}

// Tags a window-aggregate walk asks at once. A reply is small (about a row's size) and the actors
// answer side by side, so the cost per tag is the actor's own work rather than three hand-overs
// between threads.
constexpr std::size_t kAggregateBatch = 128;

// The per-tag read of the overview and health walks: one window aggregate.
struct AggregateReads {
    using Reply = storage::response::WindowAggregate;
    // Lets the shared walk ask up to 128 tags at once.
    static constexpr std::size_t kBatch = kAggregateBatch;

    // The same window goes into the request for every tag.
    WindowFields window;
    std::string_view succeeded_event;

    template <models::StatsRecord T>
    storage::StorageRequest<T> request(std::string_view type) const {
        // Only the gauge depends on the side; the window fields are shared by all tags.
        return storage::request::WindowAggregate{window.samples, window.from, window.to, row_gauge(type)};
    }
    void succeeded(const Reply& reply, const std::string& tag, std::string_view type,
                   const logging::SpanStack& spans) const {
        CV_LOG_IN(spans, Level::Debug, kTarget, succeeded_event, {"tag", tag}, {"type", type},
                  {"samples", reply.payload.samples});
    }
};

// Collects one row per tag in reading order. `get_overview` sorts them afterwards.
struct OverviewStep : AggregateReads {
    static constexpr StepEvents kEvents = kOverviewEvents;

    const KeptTags* kept = nullptr;
    std::vector<AggregateRow> rows;

    // Overview rows carry no health verdict, hence the nullopt.
    void take(storage::response::WindowAggregate& reply, std::size_t slot) {
        rows.push_back(format_aggregate_row(reply.payload, kept->tag(slot), kept->type(slot), std::nullopt));
    }
};

using EvictionLogResult = std::variant<std::vector<storage::EvictionRecord>, outcome::Busy, outcome::StorageError>;

// Reads a side's eviction log with an empty tag string. A missing reply (closed channel) and any
// reply other than Evictions or Busy become StorageError; the unexpected case logs the reply's
// debug text.
template <models::StatsRecord T>
asio::awaitable<EvictionLogResult> read_eviction_log(storage::DispatcherHandle<T> dispatcher,
                                                     logging::SpanStack spans) {
    auto reply = co_await storage::send_request<T>(dispatcher, std::string(), storage::request::Evictions{});
    if (!reply) {
        CV_LOG_IN(spans, Level::Debug, kTarget, kChannelClosed);
        co_return outcome::StorageError{};
    }
    if (auto* log = std::get_if<storage::response::Evictions>(&*reply)) {
        CV_LOG_IN(spans, Level::Debug, kTarget, "Eviction log copied", {"count", log->entries.size()});
        co_return std::move(log->entries);
    }
    if (std::holds_alternative<storage::response::Busy>(*reply)) {
        CV_LOG_IN(spans, Level::Debug, kTarget, "Eviction log read rejected: server overloaded");
        co_return outcome::Busy{};
    }
    CV_LOG_IN(spans, Level::Debug, kTarget,
              fmt::format("Unexpected dispatcher result for eviction log: {}", storage::debug_text(*reply)));
    co_return outcome::StorageError{};
}

// A health row with its place in reading order, which decides between rows equal in every key.
struct RankedRow {
    // The formatted row, which stays the value reported.
    AggregateRow row;
    // The count of unhealthy rows offered before this one.
    std::uint64_t order = 0;
};
// Builds a strict order from `compare_health_rows`. When neither row comes first, the earlier-read
// row wins, so equal rows keep a fixed order however the selection stores them.
struct HealthBefore {
    // Checking both directions detects rows that the health order ranks equal.
    bool operator()(const RankedRow& a, const RankedRow& b) const noexcept {
        if (compare_health_rows(a.row, b.row)) return true;
        if (compare_health_rows(b.row, a.row)) return false;
        return a.order < b.order;
    }
};

// Judges every tag and counts it, but hands only unhealthy tags to the bounded selection. Counts
// therefore cover all tags, even when the rows are cut.
struct HealthStep : AggregateReads {
    static constexpr StepEvents kEvents = kHealthEvents;

    // Passed to `derive_health_verdict` for each tag.
    std::optional<std::uint64_t> rtt_warn_ns;
    const KeptTags* kept = nullptr;
    // Built with the row limit and false for keep_last, so it keeps the rows that sort first.
    BoundedSelection<RankedRow, HealthBefore> rows;  // the worst rows with at least one issue
    // Indexed by `issue_rank`; an issue without a rank is not counted.
    std::array<std::uint64_t, kHealthIssueCount> issue_counts{};
    // Every tag that replied; `healthy` counts the ones with no issue.
    std::uint64_t evaluated = 0;
    std::uint64_t healthy = 0;

    void take(storage::response::WindowAggregate& reply, std::size_t slot) {
        ++evaluated;
        const std::string_view type = kept->type(slot);
        HealthVerdict verdict = derive_health_verdict(reply.payload, type, rtt_warn_ns);
        if (verdict.issues.empty()) {
            ++healthy;
            return;
        }
        for (const std::string_view issue : verdict.issues) {
            if (const auto rank = issue_rank(issue)) ++issue_counts[*rank];
        }
        // Read before the offer, so the first unhealthy row gets 0, the next 1, and so on. Healthy
        // tags do not advance it.
        const std::uint64_t order = rows.offered();
        rows.offer(RankedRow{format_aggregate_row(reply.payload, kept->tag(slot), type, verdict), order});
    }
};

// Writes the health answer by hand with its keys in byte order. "count" is the number of rows kept
// after the cut, not the number of unhealthy tags.
std::string health_answer(HealthStep& step) {
    // Read before `taken()`, which consumes the selection.
    const bool truncated = step.rows.cut();
    std::vector<AggregateRow> rows;
    for (auto& ranked : std::move(step.rows).taken()) rows.push_back(std::move(ranked.row));
    const auto& counts = step.issue_counts;
    std::string out = R"({"count":)";
    json::append_uint(out, rows.size());
    // The counts object in byte order: errors, evaluated, healthy, loss, restarts, rtt, silent.
    out += R"(,"counts":{"errors":)";
    json::append_uint(out, counts[2]);
    out += R"(,"evaluated":)";
    json::append_uint(out, step.evaluated);
    out += R"(,"healthy":)";
    json::append_uint(out, step.healthy);
    out += R"(,"loss":)";
    json::append_uint(out, counts[1]);
    out += R"(,"restarts":)";
    json::append_uint(out, counts[4]);
    out += R"(,"rtt":)";
    json::append_uint(out, counts[3]);
    out += R"(,"silent":)";
    json::append_uint(out, counts[0]);
    out += R"(},"rows":)";
    append_rows(out, rows);
    append_truncated(out, truncated);
    out += '}';
    return out;
}

// ---- bucket patterns ------------------------------------------------------------------------------

constexpr StepEvents kBucketEvents{"Bucket pattern walk: tag vanished between list and read",
                                   "Bucket pattern walk rejected: server overloaded",
                                   "Unexpected dispatcher result for bucket pattern walk"};

// One span plus the data its order and output need. The slot finds the tag and type again when
// writing.
struct SpanEntry {
    storage::BucketSpan span;
    BucketSpanKeys keys;
    std::uint64_t walk_index = 0;
    std::uint32_t tag_rank = 0;
    std::uint32_t slot = 0;
};

// Strongest first: peak, then sum_delta, both descending; then tag; then walk order.
struct SpanBefore {
    // Higher peak first, then higher sum_delta, then lower tag rank, then earlier walk order.
    // Example: peaks 9 and 7 put the 9 first whatever the sums are.
    bool operator()(const SpanEntry& a, const SpanEntry& b) const noexcept {
        if (a.keys.peak != b.keys.peak) return a.keys.peak > b.keys.peak;
        if (a.keys.sum_delta != b.keys.sum_delta) return a.keys.sum_delta > b.keys.sum_delta;
        if (a.tag_rank != b.tag_rank) return a.tag_rank < b.tag_rank;
        return a.walk_index < b.walk_index;
    }
};

// Sends one fixed pattern request to every kept tag and keeps the strongest spans across all tags.
struct BucketStep {
    using Reply = storage::response::BucketPatterns;
    static constexpr StepEvents kEvents = kBucketEvents;
    // One tag at a time: a reply holds every span of a whole ring.
    static constexpr std::size_t kBatch = 1;

    // Copied into each tag's request unchanged.
    storage::request::FindBucketPatterns walk;
    const KeptTags* kept = nullptr;
    // Indexed by slot, as `KeptTags::ranks` returns them.
    std::vector<std::uint32_t> ranks;
    BoundedSelection<SpanEntry, SpanBefore> kept_spans;
    std::uint64_t evaluated = 0;
    std::uint64_t matched = 0;

    template <models::StatsRecord T>
    storage::StorageRequest<T> request(std::string_view) const {
        return walk;
    }
    void succeeded(const Reply& reply, const std::string& tag, std::string_view type,
                   const logging::SpanStack& spans) const {
        CV_LOG_IN(spans, Level::Debug, kTarget, "Bucket pattern walk succeeded", {"tag", tag}, {"type", type},
                  {"kind", storage::debug_text(walk.kind)}, {"field", walk.field},
                  {"spans", reply.payload.spans.size()});
    }
    // A tag counts as matched when it yields at least one span. Each span's walk index is the
    // count of spans offered so far across all tags, which makes it a global tie-break. Spans are
    // moved out of the reply.
    void take(storage::response::BucketPatterns& reply, std::size_t slot) {
        ++evaluated;
        if (!reply.payload.spans.empty()) ++matched;
        for (auto& span : reply.payload.spans) {
            const BucketSpanKeys keys = bucket_span_keys(span);
            const std::uint64_t walk_index = kept_spans.offered();
            kept_spans.offer(SpanEntry{std::move(span), keys, walk_index, ranks[slot],
                                       static_cast<std::uint32_t>(slot)});
        }
    }
};

// "healthy" is the tags read minus the tags with spans. Example: 10 tags read and 3 matched give
// healthy 7. `matched` never exceeds `evaluated`, because both rise in the same `take`.
std::string buckets_answer(BucketStep& step) {
    // Taken before `taken()` consumes the selection.
    const bool truncated = step.kept_spans.cut();
    const auto spans = std::move(step.kept_spans).taken();
    std::string out = R"({"count":)";
    json::append_uint(out, spans.size());
    out += R"(,"counts":{"evaluated":)";
    json::append_uint(out, step.evaluated);
    out += R"(,"healthy":)";
    json::append_uint(out, step.evaluated - step.matched);
    out += R"(,"matched":)";
    json::append_uint(out, step.matched);
    out += R"(},"spans":[)";
    for (std::size_t i = 0; i < spans.size(); ++i) {
        if (i != 0) out += ',';
        // Tag and type come from the slot; every span shares the one requested field.
        append_bucket_span(out, spans[i].span, step.kept->tag(spans[i].slot), step.kept->type(spans[i].slot),
                           step.walk.field);
    }
    out += ']';
    append_truncated(out, truncated);
    out += '}';
    return out;
}

// The outcome's success value, or the ServiceError it maps to: an argument error is BadRequest,
// Busy "server overloaded" with `retry_after_secs`, StorageError stays.
template <class Success, class Result>
std::expected<Success*, ServiceError> success_of(std::uint64_t retry_after_secs, Outcome<Result>& result) {
    // The checks run in order: argument error (message moved into BadRequest), then the success
    // variant, then Busy. Anything else becomes StorageError. The success pointer points into
    // `result`, so it is valid only while `result` lives.
    if (!result) return std::unexpected(service_error::BadRequest{std::move(result.error().message)});
    if (auto* success = std::get_if<Success>(&*result)) return success;
    if (std::holds_alternative<outcome::Busy>(*result)) return std::unexpected(overloaded_error(retry_after_secs));
    return std::unexpected(service_error::StorageError{});
}

}  // namespace

// Validates the type and window before any storage read. It then lists tags and reads the selected
// eviction logs, and judges those control reads together before any per-tag read.
asio::awaitable<Outcome<OverviewResult>> get_overview(SharedAppState state, std::string type, OptionalText tag,
                                                      OptionalText tag_contains, OptionalText samples,
                                                      OptionalText from, OptionalText to,
                                                      logging::SpanStack spans) {
    const auto selection = fleet_selection(type);
    if (!selection) co_return std::unexpected(invalid_fleet_type(type));
    auto window = parse_window(view(samples), view(from), view(to), state->max_query_limit);
    if (!window) co_return std::unexpected(refused(std::move(window.error())));

    auto listings = co_await list_selected(state, *selection, spans);
    // These start as empty vectors, so an unselected side adds no evicted rows below.
    EvictionLogResult client_log = std::vector<storage::EvictionRecord>{};
    EvictionLogResult server_log = std::vector<storage::EvictionRecord>{};
    if (selection->client) client_log = co_await read_eviction_log(state->client_dispatcher, spans);
    if (selection->server) server_log = co_await read_eviction_log(state->server_dispatcher, spans);
    if (const auto failure = judge_control_reads(listings.client, listings.server, client_log, server_log)) {
        co_return as_result<OverviewResult>(*failure);
    }

    const KeptTags kept = keep_filtered(std::move(listings), view(tag), view(tag_contains));
    // Sets the window, log text and kept tags; `rows` starts empty and is reserved to one row per
    // kept tag.
    OverviewStep step{{window_fields(*window), "Overview window aggregate succeeded"}, &kept, {}};
    step.rows.reserve(kept.size());
    const auto failure = co_await read_kept_tags(state, &kept, &step, spans);
    if (failure) co_return as_result<OverviewResult>(*failure);

    // Stable, so rows the overview order ranks equal stay in reading order.
    std::stable_sort(step.rows.begin(), step.rows.end(), compare_overview_rows);
    fleet::Overview overview;
    overview.rows = std::move(step.rows);
    // Evicted entries pass the same tag filters as the live rows.
    collect_eviction_rows(std::get<0>(client_log), view(tag), view(tag_contains), kClientType, overview.evicted);
    collect_eviction_rows(std::get<0>(server_log), view(tag), view(tag_contains), kServerType, overview.evicted);
    co_return overview;
}

// Parses every argument before touching storage. Each argument has its own error, returned as a
// refusal.
asio::awaitable<Outcome<FleetAnswerResult>> get_health(SharedAppState state, std::string type, OptionalText tag,
                                                       OptionalText tag_contains, OptionalText samples,
                                                       OptionalText rtt_warn_ns, OptionalText limit,
                                                       logging::SpanStack spans) {
    const auto selection = fleet_selection(type);
    if (!selection) co_return std::unexpected(invalid_fleet_type(type));
    // Only samples reach `parse_window`; the step below takes the result as a samples window.
    auto window = parse_window(view(samples), std::nullopt, std::nullopt, state->max_query_limit);
    if (!window) co_return std::unexpected(refused(std::move(window.error())));
    auto threshold = parse_rtt_warn_ns(view(rtt_warn_ns));
    if (!threshold) co_return std::unexpected(refused(std::move(threshold.error())));
    auto row_limit = parse_fleet_limit(view(limit), state->max_query_limit);
    if (!row_limit) co_return std::unexpected(refused(std::move(row_limit.error())));

    auto listings = co_await list_selected(state, *selection, spans);
    if (const auto failure = judge_control_reads(listings.client, listings.server)) {
        co_return as_result<FleetAnswerResult>(*failure);
    }
    const KeptTags kept = keep_filtered(std::move(listings), view(tag), view(tag_contains));
    const WindowFields samples_window{std::get<SamplesWindow>(*window).samples, {}, {}};
    // The selection gets the row limit and false for keep_last; counts start at zero.
    HealthStep step{{samples_window, "Health window aggregate succeeded"}, *threshold, &kept, {*row_limit, false},
                    {}, 0, 0};
    const auto failure = co_await read_kept_tags(state, &kept, &step, spans);
    if (failure) co_return as_result<FleetAnswerResult>(*failure);
    co_return fleet::Answer{health_answer(step)};
}

// Chooses gauge or counter rules from the field. A gauge is client-only, so server type is refused
// and the fit stays client-only. Counters take their fit from `fit_counter_field`.
asio::awaitable<Outcome<FleetAnswerResult>> get_buckets(SharedAppState state, BucketsArguments args,
                                                        logging::SpanStack spans) {
    const auto selection = fleet_selection(args.type);
    if (!selection) co_return std::unexpected(invalid_fleet_type(args.type));
    if (!args.field) co_return std::unexpected(refused("missing required argument: field"));
    const std::string& field = *args.field;
    const bool gauge = is_client_gauge(field);
    FieldFit fit{true, false};
    if (gauge) {
        if (args.type == kServerType) co_return std::unexpected(refused(no_server_gauges(field)));
    } else {
        auto counter_fit = fit_counter_field(field, args.type);
        if (!counter_fit) co_return std::unexpected(refused(std::move(counter_fit.error())));
        fit = *counter_fit;
    }
    auto window = parse_window(std::nullopt, view(args.from), view(args.to), state->max_query_limit);
    if (!window) co_return std::unexpected(refused(std::move(window.error())));
    storage::request::FindBucketPatterns request;
    request.field = field;
    // A window that is not a time window leaves the request bounds unset.
    if (const auto* bounds = std::get_if<TimeWindow>(&*window)) {
        request.from = bounds->from;
        request.to = bounds->to;
    }
    if (gauge) {
        auto min_value = parse_min_value(view(args.min_value));
        if (!min_value) co_return std::unexpected(refused(std::move(min_value.error())));
        request.kind = models::MetricKind::Gauge;
        // Gauge patterns use a fixed min_delta of 1 and the parsed min_value.
        request.min_delta = 1;
        request.min_value = *min_value;
    } else {
        auto min_delta = parse_min_delta(view(args.min_delta));
        if (!min_delta) co_return std::unexpected(refused(std::move(min_delta.error())));
        request.kind = models::MetricKind::Counter;
        request.min_delta = *min_delta;
        // Counter patterns use the parsed min_delta and a min_value of 0.
        request.min_value = 0;
    }
    auto limit = parse_fleet_limit(view(args.limit), state->max_query_limit);
    if (!limit) co_return std::unexpected(refused(std::move(limit.error())));

    // Walks only sides that were both requested and carry the field. Example: type "both" with a
    // server-only counter lists server tags alone, so "evaluated" counts only server tags.
    const Selection walked{selection->client && fit.client, selection->server && fit.server};
    auto listings = co_await list_selected(state, walked, spans);
    if (const auto failure = judge_control_reads(listings.client, listings.server)) {
        co_return as_result<FleetAnswerResult>(*failure);
    }
    const KeptTags kept = keep_filtered(std::move(listings), view(args.tag), view(args.tag_contains));
    // Ranks are computed once from the kept tags, before any reply arrives.
    BucketStep step{std::move(request), &kept, kept.ranks(), {*limit, false}, 0, 0};
    const auto failure = co_await read_kept_tags(state, &kept, &step, spans);
    if (failure) co_return as_result<FleetAnswerResult>(*failure);
    co_return fleet::Answer{buckets_answer(step)};
}

// Writes count, evicted and rows, in that key order.
std::expected<std::string, ServiceError> format_overview_result(std::uint64_t retry_after_secs,
                                                                Outcome<OverviewResult> result) {
    const auto overview = success_of<fleet::Overview>(retry_after_secs, result);
    if (!overview) return std::unexpected(overview.error());
    std::string out = R"({"count":)";
    json::append_uint(out, (*overview)->rows.size());
    out += R"(,"evicted":)";
    append_json_array(out, (*overview)->evicted);
    out += R"(,"rows":)";
    append_rows(out, (*overview)->rows);
    out += '}';
    return out;
}

// Writes each episode with its tag and type. The optional field is passed unchanged to every
// entry.
std::expected<std::string, ServiceError> format_episodes_result(std::uint64_t retry_after_secs,
                                                                Outcome<EpisodesResult> result) {
    const auto outcome = success_of<fleet::Episodes>(retry_after_secs, result);
    if (!outcome) return std::unexpected(outcome.error());
    const fleet::Episodes* found = *outcome;
    std::string out = R"({"count":)";
    json::append_uint(out, found->episodes.size());
    out += R"(,"episodes":[)";
    const std::optional<std::string_view> field = view(found->field);
    for (std::size_t i = 0; i < found->episodes.size(); ++i) {
        if (i != 0) out += ',';
        const auto& entry = found->episodes[i];
        append_episode(out, entry.episode, entry.tag, entry.type, field);
    }
    out += ']';
    append_truncated(out, found->truncated);
    out += '}';
    return out;
}

// The answer JSON was built in full by the step, so it is moved out as it is.
std::expected<std::string, ServiceError> map_fleet_answer(std::uint64_t retry_after_secs,
                                                          Outcome<FleetAnswerResult> result) {
    const auto answer = success_of<fleet::Answer>(retry_after_secs, result);
    if (!answer) return std::unexpected(answer.error());
    return std::move((*answer)->json);
}

}  // namespace corvantis::service
