// The series operation: entry formatting, the argument checks in their order, and the call's
// behaviour against stand-in dispatchers (the gate, the per-call bound on walks in flight,
// cancellation, the missing/busy/failed lists and the decision, the tag_contains selection).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>

#include "series_test_support.hpp"
#include "service/series.hpp"

namespace corvantis::service {
namespace {

using namespace testing;
using runtime::testing::run_async;
using storage::SeriesWalkResponse;

// ---- entries ------------------------------------------------------------------------------------

constexpr std::int64_t kT0 = kSeriesT0;

// Builds a storage reply with run fixed at 255 and sequence bounds 1..9. The cursor is the last
// sequence, or 9 when there are no points, so the empty case below expects cursor 9 and a next of
// "a:00000000000000ff:9".
SeriesWalkResponse walk_reply(std::vector<std::uint64_t> sequences, std::vector<std::int64_t> times,
                              std::vector<bool> restarts,
                              std::vector<std::vector<std::optional<std::uint64_t>>> columns) {
    SeriesWalkResponse r;
    r.run = 255;
    r.cursor = sequences.empty() ? 9 : sequences.back();
    r.min_sequence = 1;
    r.max_sequence = 9;
    r.sequence = std::move(sequences);
    r.timestamp = std::move(times);
    r.restart = std::move(restarts);
    r.columns = std::move(columns);
    return r;
}

// Both timestamps show as nanosecond text (1'500'000 ns becomes .001500000), and each requested
// field sits among the fixed keys by byte order: "lost" falls between "gap" and "max_sequence",
// and "sent" falls after "run". The run 255 prints as 16 lowercase hex digits in both "run" and
// "next".
TEST(SeriesEntry, WritesEveryKeyInByteOrder) {
    // Two points, with one null in each column, so nulls must survive in either position; restart
    // flips only on the second point.
    const auto reply =
        walk_reply({4, 5}, {kT0, kT0 + 1'500'000}, {false, true}, {{std::nullopt, 3}, {7, std::nullopt}});
    EXPECT_EQ(format_series_entry("edge-1", {"lost", "sent"}, reply, SeriesTimeMode::Rfc3339),
              R"({"cursor":5,"gap":false,"lost":[null,3],"max_sequence":9,"min_sequence":1,)"
              R"("next":"edge-1:00000000000000ff:5","reset":false,"restart":[false,true],)"
              R"("run":"00000000000000ff","sent":[7,null],"sequence":[4,5],"tag":"edge-1",)"
              R"("timestamp":["2024-05-01T12:00:00.000000000Z","2024-05-01T12:00:00.001500000Z"],)"
              R"("truncated":false})");
    // Offset mode: floor division, so a step back of 0.5 ms is -1; the first offset is always 0.
    const auto stepped =
        walk_reply({4, 5, 6}, {kT0, kT0 + 1'500'000, kT0 - 500'000}, {false, false, false}, {{1, 2, 3}});
    // The dt_ms values trace as (1'500'000 - 0) ns = 1.5 ms, floored to 1, and -500'000 ns = -0.5
    // ms, floored to -1. t0 carries the first timestamp, and no "timestamp" key is written in this
    // mode.
    EXPECT_EQ(format_series_entry("a", {"rtt_p99_ns"}, stepped, SeriesTimeMode::Offset),
              R"({"cursor":6,"dt_ms":[0,1,-1],"gap":false,"max_sequence":9,"min_sequence":1,)"
              R"("next":"a:00000000000000ff:6","reset":false,"restart":[false,false,false],)"
              R"("rtt_p99_ns":[1,2,3],"run":"00000000000000ff","sequence":[4,5,6],)"
              R"("t0":"2024-05-01T12:00:00.000000000Z","tag":"a","truncated":false})");
    // No point: empty arrays, t0 null; the follow state is still written.
    const auto empty = walk_reply({}, {}, {}, {{}});
    // One empty column matches the one requested field, so only the point count is zero, and no
    // mismatch is raised.
    EXPECT_EQ(format_series_entry("a", {"sent"}, empty, SeriesTimeMode::Offset),
              R"({"cursor":9,"dt_ms":[],"gap":false,"max_sequence":9,"min_sequence":1,)"
              R"("next":"a:00000000000000ff:9","reset":false,"restart":[],"run":"00000000000000ff",)"
              R"("sent":[],"sequence":[],"t0":null,"tag":"a","truncated":false})");
    // Offsets saturate instead of overflowing.
    const auto extreme = walk_reply({1, 2}, {INT64_MIN, INT64_MAX}, {false, false}, {{1, 1}});
    // INT64_MAX minus INT64_MIN does not fit in int64_t; clamped to INT64_MAX and floored to
    // milliseconds, it gives 9223372036854.
    EXPECT_NE(format_series_entry("a", {"sent"}, extreme, SeriesTimeMode::Offset)
                  .find(R"("dt_ms":[0,9223372036854])"),
              std::string::npos);
    // A reply whose columns do not match the request is a fault of ours, never silently cut.
    EXPECT_THROW(format_series_entry("a", {"sent", "lost"}, empty, SeriesTimeMode::Rfc3339), InternalFault);
}

// ---- argument checks ----------------------------------------------------------------------------

std::vector<SeriesCursorText> cursors(std::initializer_list<std::pair<const char*, const char*>> list) {
    // Each pair is a tag and the text that follows it in an after value.
    std::vector<SeriesCursorText> out;
    for (const auto& [tag, rest] : list) out.push_back({tag, rest});
    return out;
}

// An explicit-tag request on the client type, reading "lost" unless other fields are given.
SeriesRequest paint(std::vector<std::string> tags, std::vector<std::string> fields = {"lost"}) {
    SeriesRequest r;
    r.type = "client";
    r.tags = std::move(tags);
    r.fields = std::move(fields);
    return r;
}

// A follow request: the same base, selecting by after cursors instead of tags.
SeriesRequest follow(std::vector<SeriesCursorText> after, std::vector<std::string> fields = {"lost"}) {
    SeriesRequest r;
    r.type = "client";
    r.cursors = std::move(after);
    r.fields = std::move(fields);
    return r;
}

// Takes the request by value and returns the edited copy, so each case below can start from paint
// or follow inside a single braced initializer.
template <class Edit>
SeriesRequest with(SeriesRequest r, Edit edit) {
    edit(r);
    return r;
}

// Each case breaks several rules at once, and the expected message is the first check that fires.
// Together the cases pin the order: type, time, the tag_contains conflicts, the limit conflicts,
// the tag_contains text, tag versus after, the remaining limit/samples/tag/after conflicts, the
// missing tag, the point ranges, the fields, the tag text, duplicates in after, the tag count, and
// last the cursor text.
TEST(SeriesChecks, RefuseInTheirOrder) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto state = series_state(closed_dispatcher<Client>(ex), closed_dispatcher<Server>(ex));
        // narrow allows 59 points and 2 tags, so the defaults (60 points) and a three-tag list
        // fail only there. Its cell limits do not come into play in these cases.
        auto narrow = series_state(closed_dispatcher<Client>(ex), closed_dispatcher<Server>(ex),
                                   {.max_points = 59, .max_tags = 2, .max_cells = 531, .mcp_max_cells = 530});
        // One character over the 64-character limit on tag_contains.
        const std::string long_text(65, 'a');
        struct Case {
            SeriesRequest request;
            std::string message;
            // A null `on` runs the case against `state`, whose maximum is 360 points according to
            // the samples 361 case. cap decides which cell limit would apply.
            const SharedAppState* on = nullptr;
            SeriesCellCap cap = SeriesCellCap::Http;
        };
        const Case cases[] = {
            {with(SeriesRequest{},
                  [](auto& r) {
                      // Both type and time are bad, yet only the type error is reported.
                      r.type = "both";
                      r.time = "x";
                  }),
             "invalid type 'both': must be 'client' or 'server'"},
            {with(paint({"a"}), [](auto& r) { r.time = "RFC3339"; }),
             "invalid time 'RFC3339': must be 'rfc3339' or 'offset'"},
            {with(paint({"a"}),
                  [](auto& r) {
                      // tag_contains conflicts with both tag and after here; the tag conflict is
                      // reported first.
                      r.tag_contains = "x";
                      r.cursors = cursors({{"a", "1"}});
                  }),
             "tag_contains cannot be combined with tag"},
            {with(follow(cursors({{"a", "1"}})), [](auto& r) { r.tag_contains = "x"; }),
             "tag_contains cannot be combined with after"},
            {with(paint({}),
                  [](auto& r) {
                      // tag_contains is set to an empty string, which would fail on its own, but
                      // the limit/samples conflict is checked before it.
                      r.tag_contains = "";
                      r.limit = "1";
                      r.samples = "1";
                  }),
             "limit cannot be combined with samples"},
            {with(paint({}),
                  [](auto& r) {
                      r.tag_contains = "";
                      r.limit = "1";
                  }),
             "limit cannot be combined with tag_contains"},
            {with(paint({}), [](auto& r) { r.tag_contains = ""; }), "tag_contains must not be empty"},
            {with(paint({}), [&](auto& r) { r.tag_contains = long_text; }),
             "tag_contains must be at most 64 characters, got 65"},
            {with(paint({}), [](auto& r) { r.tag_contains = "a.b"; }),
             "tag_contains contains invalid character: '.'"},
            {with(paint({}), [](auto& r) { r.tag_contains = "a\xC3\xA9"; }),
             "tag_contains contains invalid character: '\xC3\xA9'"},
            {with(paint({"a"}),
                  [](auto& r) {
                      // With no tag_contains, the tag/after conflict is the first rule broken.
                      r.cursors = cursors({{"a", "1"}});
                  }),
             "tag cannot be combined with after"},
            {with(paint({"a"}),
                  [](auto& r) {
                      // With explicit tags, the limit/samples conflict still outranks the
                      // limit/tag conflict.
                      r.limit = "1";
                      r.samples = "1";
                  }),
             "limit cannot be combined with samples"},
            {with(paint({"a"}), [](auto& r) { r.limit = "1"; }), "limit cannot be combined with tag"},
            {with(follow(cursors({{"a", "1"}})), [](auto& r) { r.samples = "1"; }),
             "samples cannot be combined with after"},
            {paint({}), "missing required argument: tag"},
            {with(paint({"a"}), [](auto& r) { r.samples = "0"; }), "samples must be a positive integer"},
            {with(paint({"a"}), [](auto& r) { r.samples = "361"; }),
             "samples 361 exceeds maximum 360 (configure endpoints.series_max_points to raise)"},
            {paint({"a"}), "samples 60 exceeds maximum 59 (configure endpoints.series_max_points to raise)",
             &narrow},
            {with(follow(cursors({{"a", "1"}})), [](auto& r) { r.limit = "-1"; }),
             "limit must be a positive integer"},
            {follow(cursors({{"a", "1"}})),
             "limit 60 exceeds maximum 59 (configure endpoints.series_max_points to raise)", &narrow},
            {paint({"a"}, {}), "fields must name at least one field"},
            {paint({"a"}, {""}), "unknown field ''"},
            {paint({"a"}, {"lost", "uptime_ms"}), "unknown field 'uptime_ms'"},
            {with(paint({"a"}, {"rtt_p99_ns"}), [](auto& r) { r.type = "server"; }),
             "unknown field 'rtt_p99_ns'"},
            {paint({"a", ""}), "tag must not be empty"},
            {paint({"a", "b.c"}), "tag contains invalid character: '.'"},
            {follow(cursors({{"a", "1"}, {"a", "2"}})), "duplicate tag in after: 'a'"},
            // Every tag is validated before any cursor text is read.
            {follow(cursors({{"a", "x:y:z"}, {"b.c", "1"}})), "tag contains invalid character: '.'"},
            {with(paint({"a", "b", "a", "c"}), [](auto& r) { r.samples = "2"; }),
             "tags 3 exceeds maximum 2 (configure endpoints.series_max_tags to raise)", &narrow},
            {follow(cursors({{"a", "1:2:3"}})), "after must be TAG:RUN:SEQUENCE or TAG:SEQUENCE"},
            {follow(cursors({{"a", "00000000000000FF:7"}})), "after run must be 16 lowercase hex digits"},
            {follow(cursors({{"a", "ff:7"}})), "after run must be 16 lowercase hex digits"},
            {follow(cursors({{"a", "00000000000000ff:"}})), "after sequence must be a non-negative integer"},
        };
        // A case that is accepted is recorded as a failure and skipped, so a missing check shows
        // which message was expected.
        for (const auto& c : cases) {
            // The state is re-bound per case, so only the cases marked &narrow see the 59-point
            // and 2-tag limits. For example, paint({"a"}) with the default 60 samples passes on
            // `state` but fails on `narrow`.
            const SharedAppState& on = c.on != nullptr ? *c.on : state;
            // Argument errors come back as the outcome's error with a message. No dispatcher is
            // reached, since every case fails before any walk.
            auto outcome = co_await get_series(on, c.request, c.cap);
            if (outcome) {
                ADD_FAILURE() << "accepted, expected: " << c.message;
                continue;
            }
            EXPECT_EQ(outcome.error().message, c.message);
        }
    });
}

// Cells are tags × painted intervals × (fields + 1). Samples mode paints samples - 1 intervals,
// and follow mode counts `limit` points per tag.
TEST(SeriesChecks, CellsAndThePlan) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        // 3 tags x 59 points x (2 fields + 1) = 531 cells.
        auto state = series_state(closed_dispatcher<Client>(ex), closed_dispatcher<Server>(ex),
                                  {.max_cells = 531, .mcp_max_cells = 530});
        // tight has the same count one cell short on the endpoints limit, while the mcp limit
        // stays at 530.
        auto tight = series_state(closed_dispatcher<Client>(ex), closed_dispatcher<Server>(ex),
                                  {.max_cells = 530, .mcp_max_cells = 530});
        // Four listed tags collapse to three distinct ones, and three fields to two. With the
        // default 60 samples this gives 3 × 59 × (2 + 1) = 531.
        const auto three = paint({"a", "b", "c", "a"}, {"lost", "sent", "lost"});
        // 531 fits the endpoints limit of 531 for Http, but the Mcp cap checks against
        // mcp_max_cells of 530.
        EXPECT_TRUE(check_series_request(*state, three, SeriesCellCap::Http));
        EXPECT_EQ(check_series_request(*state, three, SeriesCellCap::Mcp).error(),
                  "cells 531 exceeds maximum 530 (configure mcp.series_max_cells to raise)");
        // With both limits at 530, the error names the endpoints setting for Http and for Mcp
        // alike.
        EXPECT_EQ(check_series_request(*tight, three, SeriesCellCap::Http).error(),
                  "cells 531 exceeds maximum 530 (configure endpoints.series_max_cells to raise)");
        EXPECT_EQ(check_series_request(*tight, three, SeriesCellCap::Mcp).error(),
                  "cells 531 exceeds maximum 530 (configure endpoints.series_max_cells to raise)");
        // samples 1 paints no interval: 0 cells.
        auto one =
            series_state(closed_dispatcher<Client>(ex), closed_dispatcher<Server>(ex), {.max_cells = 1});
        // Two tags × 0 intervals × 2 gives 0 cells, which fits a limit of 1.
        EXPECT_TRUE(check_series_request(*one, with(paint({"a", "b"}), [](auto& r) { r.samples = "1"; }),
                                         SeriesCellCap::Http));
        // A follow counts `limit` points per tag.
        EXPECT_EQ(check_series_request(*one, follow(cursors({{"a", "1"}})), SeriesCellCap::Http).error(),
                  "cells 120 exceeds maximum 1 (configure endpoints.series_max_cells to raise)");

        // The plan keeps first-seen order for both tags and fields after dropping repeats, and an
        // unset samples becomes 60.
        auto planned = check_series_request(*state, three, SeriesCellCap::Http);
        CO_ASSERT_TRUE(planned);
        EXPECT_EQ(planned->fields, (std::vector<std::string>{"lost", "sent"}));
        EXPECT_EQ(planned->series_fields.size(), 2u);
        CO_ASSERT_TRUE(planned->items.size() == 3);
        EXPECT_EQ(planned->items[0].tag, "a");
        EXPECT_EQ(planned->items[2].tag, "c");
        EXPECT_EQ(std::get<storage::series_mode::Samples>(planned->items[0].mode).samples, 60u);

        // Cursor order is kept (b before a) rather than sorted. The limit text "+5" is accepted as
        // 5. A cursor with a run part carries run 255, and one with only a sequence leaves run
        // unset.
        auto followed = check_series_request(
            *state,
            with(follow(cursors({{"b", "00000000000000ff:7"}, {"a", "42"}}), {"rtt_p99_ns"}),
                 [](auto& r) {
                     r.limit = "+5";
                     r.time = "offset";
                 }),
            SeriesCellCap::Http);
        CO_ASSERT_TRUE(followed);
        EXPECT_EQ(followed->time, SeriesTimeMode::Offset);
        // rtt_p99_ns is planned as a gauge, paired with its kind in series_fields.
        EXPECT_EQ(followed->series_fields[0].first, models::MetricKind::Gauge);
        CO_ASSERT_TRUE(followed->items.size() == 2);
        const auto& first = std::get<storage::series_mode::Follow>(followed->items[0].mode);
        EXPECT_EQ(followed->items[0].tag, "b");
        EXPECT_EQ(first.after, 7u);
        EXPECT_EQ(first.limit, 5u);
        EXPECT_EQ(first.run, 255u);
        EXPECT_EQ(std::get<storage::series_mode::Follow>(followed->items[1].mode).run, std::nullopt);
        co_return;
    });
}

// ---- the call against stand-in dispatchers ------------------------------------------------------

std::string answer_of(const Outcome<SeriesResult>& outcome) {
    // Collapses an outcome to one comparable string: argument errors with a prefix, Busy and
    // StorageError by name, and otherwise the series JSON.
    if (!outcome) return "argument error: " + outcome.error().message;
    if (std::holds_alternative<outcome::Busy>(*outcome)) return "Busy";
    if (std::holds_alternative<outcome::StorageError>(*outcome)) return "StorageError";
    return std::get<series::Series>(*outcome).json;
}

// In the answers below, tags starting with m-, b- and f- land in missing, busy and failed, while
// ok- tags return points.
TEST(SeriesCall, ListsTroubledTagsAndDecides) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto traffic = std::make_shared<Traffic>();
        auto state =
            series_state(stand_in_dispatcher(base_executor(ex), traffic), closed_dispatcher<Server>(ex));
        std::string got;
        // Walks finish in any order; the answer keeps plan order.
        const auto request_1 = paint({"ok-1", "m-1", "b-1", "f-1", "ok-22"});
        // A failed tag alongside successful ones still yields a series answer, with the failure
        // listed under "failed".
        auto mixed = co_await get_series(state, request_1, SeriesCellCap::Http);
        EXPECT_EQ(
            answer_of(mixed),
            R"({"busy":["b-1"],"failed":["f-1"],"fields":["lost"],"missing":["m-1"],"series":[)"
            R"({"cursor":3,"gap":false,"lost":[4],"max_sequence":0,"min_sequence":0,)"
            R"("next":"ok-1:0000000000000001:3","reset":false,"restart":[false],"run":"0000000000000001",)"
            R"("sequence":[3],"tag":"ok-1","timestamp":["2024-05-01T12:00:00.000000000Z"],"truncated":false},)"
            R"({"cursor":3,"gap":false,"lost":[5],"max_sequence":0,"min_sequence":0,)"
            R"("next":"ok-22:0000000000000001:3","reset":false,"restart":[false],"run":"0000000000000001",)"
            R"("sequence":[3],"tag":"ok-22","timestamp":["2024-05-01T12:00:00.000000000Z"],"truncated":false}]})");
        // Only missing tags still gives a series answer, with an empty "series" array rather than
        // an error.
        const auto request_2 = paint({"m-1", "m-2"});
        got = answer_of(co_await get_series(state, request_2, SeriesCellCap::Http));
        EXPECT_EQ(got, R"({"busy":[],"failed":[],"fields":["lost"],"missing":["m-1","m-2"],"series":[]})");
        // Only busy tags likewise gives a series answer, listing the tag under "busy".
        const auto request_3 = paint({"b-1"});
        got = answer_of(co_await get_series(state, request_3, SeriesCellCap::Http));
        EXPECT_EQ(got, R"({"busy":["b-1"],"failed":[],"fields":["lost"],"missing":[],"series":[]})");
        // With no tag returning points and one walk failed, the whole call becomes StorageError,
        // even though the other tags are merely missing or busy.
        const auto request_4 = paint({"m-1", "f-1", "b-1"});
        got = answer_of(co_await get_series(state, request_4, SeriesCellCap::Http));
        EXPECT_EQ(got, "StorageError");
        // A closed dispatcher fails every walk.
        auto closed = series_state(closed_dispatcher<Client>(ex), closed_dispatcher<Server>(ex));
        const auto request_5 = paint({"a"});
        got = answer_of(co_await get_series(closed, request_5, SeriesCellCap::Http));
        // After these five calls, the gate count below must be back at 4.
        EXPECT_EQ(got, "StorageError");
        // Every permit came back.
        EXPECT_EQ(state->series_gate.permits->available(), 4u);
    });
}

// The dispatcher lists xab, ab1, AB, mab and b. Matching "ab" is case-sensitive, so it selects
// xab, ab1 and mab (three, within max_tags 3) and skips AB.
TEST(SeriesCall, TagContainsSelectsLiveTagsInByteOrder) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto traffic = std::make_shared<Traffic>();
        auto state =
            series_state(stand_in_dispatcher(base_executor(ex), traffic, {"xab", "ab1", "AB", "mab", "b"}),
                         closed_dispatcher<Server>(ex), {.max_tags = 3});
        SeriesRequest request;
        request.type = "client";
        request.fields = {"sent"};
        request.tag_contains = "ab";
        request.samples = "2";
        std::string got;
        auto answer = answer_of(co_await get_series(state, request, SeriesCellCap::Http));
        // ab1 and xab in byte order; mab was listed but has gone by its walk.
        EXPECT_NE(answer.find(R"("missing":["mab"])"), std::string::npos) << answer;
        // Series come out in byte order of tag, so ab1 precedes xab whatever order the listing
        // gave.
        EXPECT_LT(answer.find(R"("tag":"ab1")"), answer.find(R"("tag":"xab")")) << answer;
        EXPECT_EQ(answer.find(R"("tag":"AB")"), std::string::npos);

        // No match gives an empty series answer, not an error.
        request.tag_contains = "zz";
        got = answer_of(co_await get_series(state, request, SeriesCellCap::Http));
        EXPECT_EQ(got, R"({"busy":[],"failed":[],"fields":["sent"],"missing":[],"series":[]})");
        // The count and cell tests follow the listing, as argument errors; the permit comes back.
        request.tag_contains = "b";
        // "b" matches xab, ab1, mab and b, which is 4 tags against a maximum of 3. The error is
        // reported only after the listing has run.
        got = answer_of(co_await get_series(state, request, SeriesCellCap::Http));
        EXPECT_EQ(got,
                  "argument error: tag_contains matched 4 tags, exceeds maximum 3 (configure "
                  "endpoints.series_max_tags to raise)");
        request.tag_contains = "ab";
        request.samples = "360";
        auto small = series_state(stand_in_dispatcher(base_executor(ex), traffic, {"ab1", "xab"}),
                                  closed_dispatcher<Server>(ex), {.max_cells = 1000});
        // Two matched tags × 359 intervals × (1 field + 1) = 1436, which is over 1000.
        got = answer_of(co_await get_series(small, request, SeriesCellCap::Http));
        EXPECT_EQ(got,
                  "argument error: cells 1436 exceeds maximum 1000 (configure endpoints.series_max_cells to "
                  "raise)");
        // Both argument errors were raised after the gate was taken, and its 4 permits are all
        // back.
        EXPECT_EQ(state->series_gate.permits->available(), 4u);
        EXPECT_EQ(small->series_gate.permits->available(), 4u);

        std::shared_ptr<void> keep;
        // Here the listing step itself meets a full client dispatcher and a closed one, giving
        // Busy and StorageError for a tag_contains request.
        auto busy = series_state(full_dispatcher<Client>(ex, keep), closed_dispatcher<Server>(ex));
        got = answer_of(co_await get_series(busy, request, SeriesCellCap::Http));
        EXPECT_EQ(got, "Busy");
        auto closed = series_state(closed_dispatcher<Client>(ex), closed_dispatcher<Server>(ex));
        got = answer_of(co_await get_series(closed, request, SeriesCellCap::Http));
        EXPECT_EQ(got, "StorageError");
    });
}

TEST(SeriesCall, GateAndWalkPermits) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto traffic = std::make_shared<Traffic>();
        const auto slow = std::chrono::milliseconds(15);
        // One gate permit and one walk in flight per call; each walk answers after 15 ms.
        auto serial = series_state(stand_in_dispatcher(base_executor(ex), traffic, {}, slow),
                                   closed_dispatcher<Server>(ex), {.max_calls = 1, .inflight = 1});
        std::string got;
        // With the only gate permit taken, a call is Busy at once and sends nothing.
        {
            // The permit is held only until the end of this block and is released before
            // request_7.
            auto held = serial->series_gate.permits->try_acquire();
            const auto request_6 = paint({"a", "b"});
            got = answer_of(co_await get_series(serial, request_6, SeriesCellCap::Http));
            EXPECT_EQ(got, "Busy");
            EXPECT_EQ(traffic->received.load(), 0);
        }
        // series_inflight 1: one walk at a time.
        const auto request_7 = paint({"a", "b", "c", "d"});
        // Four tags under inflight 1: all four walks reach storage, but never more than one is
        // outstanding at once.
        auto answer = answer_of(co_await get_series(serial, request_7, SeriesCellCap::Http));
        EXPECT_NE(answer.find(R"("tag":"d")"), std::string::npos) << answer;
        EXPECT_EQ(traffic->received.load(), 4);
        EXPECT_EQ(traffic->most_outstanding.load(), 1);

        // A large series_inflight: all walks at once (the stand-in answers only when all three
        // wait together), never more than the plan has tags.
        auto wide_traffic = std::make_shared<Traffic>();
        // The dispatcher replies only once three walks wait together, so this call completes only
        // if all three run at once. inflight UINT64_MAX still yields at most three, one per tag.
        wide_traffic->answer_together = 3;
        auto wide = series_state(stand_in_dispatcher(base_executor(ex), wide_traffic),
                                 closed_dispatcher<Server>(ex), {.inflight = UINT64_MAX});
        const auto request_8 = paint({"a", "b", "c"});
        answer = answer_of(co_await get_series(wide, request_8, SeriesCellCap::Http));
        EXPECT_NE(answer.find(R"("tag":"c")"), std::string::npos) << answer;
        EXPECT_EQ(wide_traffic->most_outstanding.load(), 3);
    });
}

TEST(SeriesCall, CancellingReturnsEveryPermitAndSendsNoMore) {
    run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
        // With one walk permit, the unanswered first walk keeps the other two queued behind it.
        auto traffic = std::make_shared<Traffic>();
        auto state = series_state(stand_in_dispatcher(base_executor(ex), traffic),
                                  closed_dispatcher<Server>(ex), {.max_calls = 1, .inflight = 1});
        std::string got;
        asio::cancellation_signal cancel;
        // Shared with the completion handler, which sets it whether the call ends normally or by
        // cancellation.
        auto finished = std::make_shared<std::atomic<bool>>(false);
        // "h-1" is never answered; "a" and "b" wait for its walk permit.
        asio::co_spawn(
            ex, get_series(state, paint({"h-1", "a", "b"}), SeriesCellCap::Http),
            asio::bind_cancellation_slot(
                cancel.slot(), [finished](std::exception_ptr, Outcome<SeriesResult>) { *finished = true; }));
        // Polls for up to 400 × 5 ms = 2 s until the first walk reaches storage.
        for (int i = 0; i < 400 && traffic->received < 1; ++i)
            co_await sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(traffic->received.load(), 1);
        // The call still holds the only gate permit while its first walk is outstanding.
        EXPECT_EQ(state->series_gate.permits->available(), 0u);

        // Terminal cancellation must end the call even though storage never answers h-1.
        cancel.emit(asio::cancellation_type::terminal);
        for (int i = 0; i < 400 && !*finished; ++i) co_await sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(*finished);
        // The gate permit is back once the call has finished.
        EXPECT_EQ(state->series_gate.permits->available(), 1u);
        // Waits 30 ms so that any walk released by cancellation would have had time to arrive.
        co_await sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(traffic->received.load(), 1);  // the queued walks never reached storage
        // The gate is free for the next call.
        const auto request_9 = paint({"a"});
        got = answer_of(co_await get_series(state, request_9, SeriesCellCap::Http));
        // The call returns a series answer, which opens with the busy list, rather than Busy.
        EXPECT_EQ(got.substr(0, 9), R"({"busy":[)");
    });
}

}  // namespace
}  // namespace corvantis::service
