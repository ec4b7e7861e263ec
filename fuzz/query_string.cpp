// Query strings of the GET routes: the form decoder, every route's record reader and the argument
// parsers the decoded values go to. Decoded texts are always valid UTF-8; a required field of a
// record that reads is always set; the decimal parser's answer matches the digits it read; a timestamp
// that reads prints as text that reads back to the same instant.
#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "fuzz_check.hpp"
#include "handlers/query_string.hpp"
#include "models/timestamp.hpp"
#include "service/arguments.hpp"
#include "service/contracts.hpp"
#include "service/structured_args.hpp"
#include "text/utf8.hpp"

namespace handlers = corvantis::handlers;
namespace service = corvantis::service;

namespace {

// Whether parse_decimal's answer is right, judged on the text rather than by computing: "+"? then
// digits, which once leading zeros go are at most the 20 digits of 2^64 - 1 and print as the value.
bool decimal_agrees(std::string_view text, std::optional<std::uint64_t> parsed) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return !parsed;
    const std::string_view significant = digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
    constexpr std::string_view kMax = "18446744073709551615";
    if (significant.size() > kMax.size() || (significant.size() == kMax.size() && significant > kMax)) return !parsed;
    return parsed && std::to_string(*parsed) == (significant.empty() ? std::string_view("0") : significant);
}

void check_value(const std::string& value, std::string_view query) {
    CORVANTIS_FUZZ_CHECK(corvantis::text::is_valid(value), query);
    CORVANTIS_FUZZ_CHECK(decimal_agrees(value, service::parse_decimal(value)), query);

    if (const auto nanos = corvantis::models::parse_timestamp(value)) {
        CORVANTIS_FUZZ_CHECK(corvantis::models::validate_timestamp(value).has_value(), query);
        const auto again = corvantis::models::parse_timestamp(corvantis::models::format_timestamp(*nanos));
        CORVANTIS_FUZZ_CHECK(again && *again == *nanos, query);
    }

    const std::optional<std::string_view> text = value;
    (void)service::parse_limit(text, service::kRecordLimitDefault, 1000000);
    (void)service::parse_limit(text, service::kFleetLimitDefault, 1000000);
    (void)service::parse_min_delta(text);
    (void)service::parse_min_value(text);
    (void)service::parse_skew_secs(text);
    (void)service::parse_rtt_warn_ns(text);
    (void)service::parse_gap(text);
    (void)service::parse_seq(value);
    (void)service::parse_capped_count("samples", text, 60, 360);
    (void)service::parse_direction(value);
    (void)service::parse_episode_kind(text, text);
    (void)service::parse_episode_kind(std::nullopt, text);
    (void)service::parse_window(text, std::nullopt, std::nullopt, 1000000);
    (void)service::parse_window(std::nullopt, text, text, 1000000);
    (void)service::parse_fields(text, service::client_field_names(), true);
    (void)service::parse_fields(text, service::server_field_names(), false);
    (void)service::find_invalid_tag_char(value);
    (void)service::tag_matches_filter(value, text, text);
    for (const auto& item : service::split_commas(value)) {
        if (auto cursor = service::split_cursor_item(item)) (void)service::parse_series_cursor(cursor->cursor);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view query = corvantis::fuzz::as_text(data, size);
    for (const auto& [key, value] : handlers::decode_query_pairs(query)) {
        CORVANTIS_FUZZ_CHECK(corvantis::text::is_valid(key), query);
        check_value(value, query);
    }

    // Every route's reader is the same code over its operation's contract: one contract per input,
    // chosen by the first byte, keeps each run short. The series record also takes the repeatable
    // tags and cursors, which it splits as the series handler does.
    namespace contract = service::contract;
    const std::array<service::ArgumentContract, 15> contracts = {
        contract::tags,     contract::latest,     contract::oldest, contract::dump,    contract::sequence,
        contract::status,   contract::snapshot,   contract::range,  contract::changes, contract::overview,
        contract::episodes, contract::correlated, contract::health, contract::buckets, contract::series};
    const auto chosen = contracts[size == 0 ? 0 : data[0] % contracts.size()];
    if (auto values = handlers::read_query_arguments(query, chosen)) {
        for (std::size_t i = 0; i < chosen.size(); ++i) {
            if (chosen[i].presence != service::Presence::Required) continue;
            CORVANTIS_FUZZ_CHECK(values->given(i), query);
        }
        if (chosen.data() == contract::series) (void)service::SeriesRequest::of(*values);
    }
    return 0;
}
