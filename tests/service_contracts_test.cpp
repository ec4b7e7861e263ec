// The argument contracts of the query operations: every argument a reader reads reaches the
// operation's record, and the JSON reader checks a value where the contract says, defaults included.
#include <gtest/gtest.h>

#include <functional>

#include "json/reader.hpp"
#include "service/contracts.hpp"
#include "service/structured_args.hpp"
#include "util/internal_fault.hpp"

namespace corvantis::service {
namespace {

// The contract's fields given, each with its own name as text (a cursor as "tag:1"), taken by
// `take`; what it left untaken.
std::vector<std::string_view> untaken_by(ArgumentContract contract,
                                         const std::function<void(ArgumentValues&)>& take) {
    ArgumentValues values(contract);
    for (std::size_t i = 0; i < contract.size(); ++i) {
        if (contract[i].kind == ArgumentKind::Cursors) {
            values.add_item(i, "tag:1");
        } else {
            values.set(i, std::string(contract[i].name));
        }
    }
    take(values);
    return values.untaken();
}

TEST(ServiceContracts, EveryRecordTakesEveryArgumentItsContractReads) {
    struct Case {
        std::string_view name;
        ArgumentContract contract;
        std::function<void(ArgumentValues&)> take;
    };
    const auto of = [](auto record_of) {
        return [record_of](ArgumentValues& values) { (void)record_of(values); };
    };
    const Case cases[] = {
        {"tags", contract::tags, of(&TagsArguments::of)},
        {"latest", contract::latest, of(&TagLimitArguments::of)},
        {"oldest", contract::oldest, of(&TagLimitArguments::of)},
        {"dump", contract::dump, of(&TagLimitArguments::of)},
        {"sequence", contract::sequence, of(&SequenceArguments::of)},
        {"status", contract::status, of(&TagArguments::of)},
        {"snapshot", contract::snapshot, of(&SnapshotArguments::of)},
        {"range", contract::range, of(&RangeArguments::of)},
        {"changes", contract::changes, of(&ChangesArguments::of)},
        {"overview", contract::overview, of(&OverviewArguments::of)},
        {"episodes", contract::episodes, of(&EpisodesArguments::of)},
        {"correlated", contract::correlated, of(&CorrelatedArguments::of)},
        {"health", contract::health, of(&HealthArguments::of)},
        {"buckets", contract::buckets, of(&BucketsArguments::of)},
        {"series", contract::series, of(&SeriesRequest::of)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(untaken_by(c.contract, c.take), std::vector<std::string_view>{}) << c.name;
    }
    // A record that asks for an argument its contract does not have is a fault of the program.
    ArgumentValues values(contract::status);
    EXPECT_THROW((void)values.optional("limit"), InternalFault);
}

TEST(ServiceContracts, JsonReaderChecksAGivenValueOrTheDefault) {
    const auto read = [](std::string_view text, ArgumentContract contract, std::uint64_t max_query_limit) {
        const auto value = json::read_value(text);
        EXPECT_TRUE(value) << text;
        auto values =
            read_json_arguments(value->if_object(), contract,
                                {.numbers_for_optional_text = true, .max_query_limit = max_query_limit});
        return values ? std::string() : values.error();
    };
    const std::string exceeds = "limit 1 exceeds maximum 0 (configure endpoints.max_query_limit to raise)";
    // The default limit is held against the cap like a given one; without a default nothing is checked.
    EXPECT_EQ(read(R"({"tag":"a","type":"client"})", contract::latest, 0), exceeds);
    EXPECT_EQ(read(R"({"tag":"a","type":"client"})", contract::dump, 0), "");
    EXPECT_EQ(read(R"({"tag":"a","type":"client","limit":1})", contract::dump, 0), exceeds);
    // Arguments without a check are only read: the operation judges them.
    EXPECT_EQ(read(R"({"tag":"a","type":"client","limit":"x"})", contract::range, 0), "");
}

}  // namespace
}  // namespace corvantis::service
