// The query-argument parsers: the decimal grammar, every message, the check order and the caps.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "service/arguments.hpp"
#include "service/contracts.hpp"

namespace {

using namespace corvantis::service;
using Opt = std::optional<std::string_view>;

constexpr std::string_view kLimitMessage = "limit must be a positive integer";

TEST(ServiceDecimal, FollowsTheGrammar) {
    struct Case {
        std::string_view text;
        std::optional<std::uint64_t> value;
    };
    const Case cases[] = {
        {"0", 0},
        {"+5", 5},
        {"007", 7},
        {"18446744073709551615", 18446744073709551615u},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"-5", std::nullopt},
        {"++5", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"5.0", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE: a digit, but not ASCII
    };
    for (const auto& c : cases) EXPECT_EQ(parse_decimal(c.text), c.value) << "text: '" << c.text << "'";
}

TEST(ServiceLimit, AcceptsAndRefusesWithItsMessages) {
    EXPECT_EQ(parse_limit(std::nullopt, kRecordLimitDefault, 1000000), 1u);
    EXPECT_EQ(parse_limit("+5", kRecordLimitDefault, 1000000), 5u);
    EXPECT_EQ(parse_limit("05", kRecordLimitDefault, 1000000), 5u);
    EXPECT_EQ(parse_limit("1000000", kRecordLimitDefault, 1000000), 1000000u);
    for (std::string_view bad : {"0", "-5", "5.0", "", " 5", "5 ", "18446744073709551616", "+"}) {
        EXPECT_EQ(parse_limit(bad, kRecordLimitDefault, 1000000).error(), kLimitMessage) << bad;
    }
    EXPECT_EQ(parse_limit("1000001", kRecordLimitDefault, 1000000).error(),
              "limit 1000001 exceeds maximum 1000000 (configure endpoints.max_query_limit to raise)");
    // The default passes the cap like a given value.
    EXPECT_EQ(parse_limit(std::nullopt, kRecordLimitDefault, 0).error(),
              "limit 1 exceeds maximum 0 (configure endpoints.max_query_limit to raise)");
    EXPECT_EQ(check_limit(0, 10).error(), kLimitMessage);
    EXPECT_EQ(check_limit(11, 10).error(),
              "limit 11 exceeds maximum 10 (configure endpoints.max_query_limit to raise)");
    EXPECT_TRUE(check_limit(10, 10));
}

TEST(ServiceLimit, FleetDefaultIsHeldAgainstTheCap) {
    EXPECT_EQ(parse_limit(std::nullopt, kFleetLimitDefault, 1000000), 20u);
    EXPECT_EQ(parse_limit(std::nullopt, kFleetLimitDefault, 19).error(),
              "limit 20 exceeds maximum 19 (configure endpoints.max_query_limit to raise)");
    EXPECT_EQ(parse_limit("0", kFleetLimitDefault, 19).error(), kLimitMessage);
}

TEST(ServiceNumbers, PositiveAndNonNegativeArguments) {
    EXPECT_EQ(parse_min_delta(std::nullopt), 1u);
    EXPECT_EQ(parse_min_delta("0").error(), "min_delta must be a positive integer");
    EXPECT_EQ(parse_min_value(std::nullopt).error(), "min_value must be a positive integer");
    EXPECT_EQ(parse_min_value("0").error(), "min_value must be a positive integer");
    EXPECT_EQ(parse_min_value("+9"), 9u);
    EXPECT_EQ(parse_skew_secs(std::nullopt), 2u);
    EXPECT_EQ(parse_skew_secs("0"), 0u);
    EXPECT_EQ(parse_skew_secs("3600"), 3600u);
    EXPECT_EQ(parse_skew_secs("3601").error(), "skew_secs 3601 exceeds maximum 3600");
    EXPECT_EQ(parse_skew_secs("x").error(), "skew_secs must be a non-negative integer");
    EXPECT_EQ(parse_rtt_warn_ns(std::nullopt).value(), std::optional<std::uint64_t>());
    EXPECT_EQ(parse_rtt_warn_ns("7").value(), std::optional<std::uint64_t>(7));
    EXPECT_EQ(parse_rtt_warn_ns("0").error(), "rtt_warn_ns must be a positive integer");
    EXPECT_EQ(parse_gap(std::nullopt), 0u);
    EXPECT_EQ(parse_gap("0"), 0u);
    EXPECT_EQ(parse_gap("-1").error(), "gap must be a non-negative integer");
    EXPECT_EQ(parse_seq("0"), 0u);
    EXPECT_EQ(parse_seq("").error(), "seq must be a non-negative integer");
}

TEST(ServiceNumbers, CappedCountNamesItsArgumentAndHoldsTheDefault) {
    EXPECT_EQ(parse_capped_count("samples", std::nullopt, 60, 360), 60u);
    EXPECT_EQ(parse_capped_count("samples", "0", 60, 360).error(), "samples must be a positive integer");
    EXPECT_EQ(parse_capped_count("limit", "361", 60, 360).error(),
              "limit 361 exceeds maximum 360 (configure endpoints.series_max_points to raise)");
    EXPECT_EQ(parse_capped_count("samples", std::nullopt, 60, 59).error(),
              "samples 60 exceeds maximum 59 (configure endpoints.series_max_points to raise)");
}

TEST(ServiceWords, DirectionAndEpisodeKind) {
    EXPECT_EQ(parse_direction("forward"), Direction::Forward);
    EXPECT_EQ(parse_direction("backward"), Direction::Backward);
    EXPECT_EQ(parse_direction("Forward").error(),
              "invalid direction 'Forward': must be 'forward' or 'backward'");
    EXPECT_EQ(parse_episode_kind("session", std::nullopt), EpisodeKind::Session);
    EXPECT_EQ(parse_episode_kind(std::nullopt, "rtt_p99_ns"), EpisodeKind::Gauge);
    EXPECT_EQ(parse_episode_kind(std::nullopt, "lost"), EpisodeKind::Counter);
    EXPECT_EQ(parse_episode_kind(std::nullopt, std::nullopt), EpisodeKind::Counter);
    EXPECT_EQ(parse_episode_kind("Gauge", "rtt_p99_ns").error(),
              "invalid kind 'Gauge': must be 'counter', 'gauge', or 'session'");
}

TEST(ServiceWindow, ChecksInOrder) {
    constexpr std::uint64_t cap = 1000000;
    EXPECT_EQ(parse_window(std::nullopt, std::nullopt, std::nullopt, 10), WindowSelection(SamplesWindow{60}));
    EXPECT_EQ(parse_window("10", std::nullopt, std::nullopt, cap), WindowSelection(SamplesWindow{10}));
    // The combination is refused before samples is read.
    EXPECT_EQ(parse_window("x", "", std::nullopt, cap).error(), "samples cannot be combined with from or to");
    EXPECT_EQ(parse_window("0", std::nullopt, std::nullopt, cap).error(),
              "samples must be a positive integer");
    EXPECT_EQ(parse_window("11", std::nullopt, std::nullopt, 10).error(),
              "samples 11 exceeds maximum 10 (configure endpoints.max_query_limit to raise)");
    EXPECT_EQ(parse_window(std::nullopt, "nope", "also", cap).error(),
              "timestamp is not valid RFC 3339: 'nope'");
    EXPECT_EQ(parse_window(std::nullopt, "2024-01-01T00:00:00Z", "also", cap).error(),
              "timestamp is not valid RFC 3339: 'also'");
    const auto equal = parse_window(std::nullopt, "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z", cap);
    ASSERT_TRUE(equal);
    EXPECT_EQ(std::get<TimeWindow>(*equal).from, std::get<TimeWindow>(*equal).to);
    EXPECT_EQ(
        parse_window(std::nullopt, "2024-01-01T00:00:00Z", "2023-12-31T23:59:59.999999999Z", cap).error(),
        "from is after to");
    const auto open = parse_window(std::nullopt, std::nullopt, "2024-01-01T00:00:00Z", cap);
    ASSERT_TRUE(open);
    EXPECT_FALSE(std::get<TimeWindow>(*open).from);
}

TEST(ServiceFields, ParsesAndRefuses) {
    const auto names = client_field_names();
    EXPECT_EQ(names.size(), 24u);
    EXPECT_EQ(server_field_names().size(), 11u);
    EXPECT_EQ(parse_fields(std::nullopt, names, false).value(), std::optional<FieldSet>());
    EXPECT_EQ(parse_fields(" sent , lost ,,", names, false).value(),
              std::optional<FieldSet>(FieldSet{"sent", "lost", "tag", "sequence", "timestamp"}));
    // Unicode white space (NO-BREAK SPACE, IDEOGRAPHIC SPACE) is trimmed too.
    EXPECT_EQ(parse_fields("\xc2\xa0sent\xe3\x80\x80", names, false).value(),
              std::optional<FieldSet>(FieldSet{"sent", "tag", "sequence", "timestamp"}));
    EXPECT_EQ(parse_fields(",,", names, false).error(), "fields must name at least one field");
    EXPECT_EQ(parse_fields("", names, false).error(), "fields must name at least one field");
    EXPECT_EQ(parse_fields("delta", names, true).value(),
              std::optional<FieldSet>(FieldSet{"delta", "tag", "sequence", "timestamp"}));
    EXPECT_EQ(parse_fields("delta", names, false).error(), "unknown field 'delta'");
    EXPECT_EQ(parse_fields("sent, Lost, bogus", names, false).error(), "unknown field 'Lost'");
    EXPECT_EQ(parse_fields("packets_sent", names, false).error(), "unknown field 'packets_sent'");
    EXPECT_TRUE(parse_fields("packets_sent", server_field_names(), false));
}

TEST(ServiceCursor, ReadsBothFormsInCheckOrder) {
    EXPECT_EQ(parse_series_cursor("42"), (SeriesCursor{std::nullopt, 42}));
    EXPECT_EQ(parse_series_cursor("00000000000000ff:7"), (SeriesCursor{255, 7}));
    EXPECT_EQ(parse_series_cursor("00000000000000FF:7").error(), "after run must be 16 lowercase hex digits");
    EXPECT_EQ(parse_series_cursor("ff:7").error(), "after run must be 16 lowercase hex digits");
    EXPECT_EQ(parse_series_cursor("00000000000000ff:").error(),
              "after sequence must be a non-negative integer");
    EXPECT_EQ(parse_series_cursor("1:2:3").error(), "after must be TAG:RUN:SEQUENCE or TAG:SEQUENCE");
    EXPECT_EQ(parse_series_cursor("x:y:z").error(), "after must be TAG:RUN:SEQUENCE or TAG:SEQUENCE");
}

TEST(ServiceCells, LimitAndItsKey) {
    EXPECT_TRUE(check_series_cells(false, 3, 59, 2, 531, 10));
    EXPECT_EQ(check_series_cells(false, 3, 59, 2, 530, 10).error(),
              "cells 531 exceeds maximum 530 (configure endpoints.series_max_cells to raise)");
    EXPECT_EQ(check_series_cells(true, 100, 59, 2, 500000, 10000).error(),
              "cells 17700 exceeds maximum 10000 (configure mcp.series_max_cells to raise)");
    EXPECT_EQ(check_series_cells(true, 100, 59, 2, 10000, 10000).error(),
              "cells 17700 exceeds maximum 10000 (configure endpoints.series_max_cells to raise)");
    EXPECT_EQ(
        check_series_cells(false, UINT64_MAX, 2, UINT64_MAX, 10, 10).error(),
        "cells 18446744073709551615 exceeds maximum 10 (configure endpoints.series_max_cells to raise)");
}

TEST(ServiceTags, FilterAndInvalidCharacter) {
    EXPECT_TRUE(tag_matches_filter("x", std::nullopt, std::nullopt));
    EXPECT_TRUE(tag_matches_filter("x", std::nullopt, ""));
    EXPECT_TRUE(tag_matches_filter("core-edge", std::nullopt, "edge"));
    EXPECT_FALSE(tag_matches_filter("Edge-2", std::nullopt, "edge"));
    EXPECT_FALSE(tag_matches_filter("a-1", "a-1", "b"));
    EXPECT_TRUE(tag_matches_filter("a-1", "a-1", "a"));
    EXPECT_FALSE(tag_matches_filter("a-1", std::nullopt, "a-1x"));
    EXPECT_EQ(find_invalid_tag_char("Az09-_"), std::nullopt);
    EXPECT_EQ(find_invalid_tag_char(""), std::nullopt);
    EXPECT_EQ(find_invalid_tag_char("a.b"), ".");
    EXPECT_EQ(find_invalid_tag_char("a b"), " ");
    EXPECT_EQ(find_invalid_tag_char("a\xc3\xa9z"), "\xc3\xa9");
    // Overlong forms and surrogates are faults, not characters.
    EXPECT_EQ(find_invalid_tag_char("a\xc0\xaf"), "\xef\xbf\xbd");
    EXPECT_EQ(find_invalid_tag_char("a\xed\xa0\x80"), "\xef\xbf\xbd");
}

}  // namespace
