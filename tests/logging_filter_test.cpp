// The CORVANTIS_LOG filter: directive syntax, the longest-prefix rule and the "info" fallback.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "logging/log.hpp"

namespace {

using corvantis::logging::Filter;
using corvantis::logging::Level;

// One query against a built filter: level and target in, and the expected enabled answer.
struct Decision {
    Level level;
    const char* target;
    bool enabled;
};

struct FilterCase {
    const char* directives;  // null: variable unset
    std::vector<Decision> decisions;
};

// Level names ignore case. A bare level sets the default, and a target=level directive covers that
// target and everything below it. The longest matching target wins, whatever the order, so
// actor=off hides even errors. "storagex" is not under "storage" and falls back to the shorter
// target. For repeated directives the later one wins. Spaces and a trailing comma are ignored. One
// unreadable directive, such as a bad level, empty side, bare target, inner space or brackets,
// discards the whole string for "info".
TEST(LoggingFilter, DecidesPerTargetAndLevel) {
    const std::vector<FilterCase> cases = {
        {nullptr,
         {{Level::Info, "corvantis", true}, {Level::Debug, "corvantis", false}, {Level::Warn, "x", true}}},
        {"debug", {{Level::Debug, "corvantis::http", true}, {Level::Trace, "corvantis::http", false}}},
        {"DeBuG", {{Level::Debug, "corvantis", true}}},
        {"warn,corvantis::storage=trace",
         {{Level::Trace, "corvantis::storage::actor", true},
          {Level::Trace, "corvantis::storage", true},
          {Level::Info, "corvantis", false},
          {Level::Warn, "corvantis", true}}},
        {"corvantis=info,corvantis::storage=debug,corvantis::storage::actor=off",
         {{Level::Debug, "corvantis::storage::dispatcher", true},
          {Level::Error, "corvantis::storage::actor", false},
          {Level::Error, "corvantis::storage::actor::ring", false},
          // a prefix matches only at a "::" boundary
          {Level::Debug, "corvantis::storagex", false},
          {Level::Info, "corvantis::storagex", true},
          {Level::Info, "corvantisx", false}}},
        // Order of directives does not matter, length of target does.
        {"corvantis::storage=debug,corvantis=warn",
         {{Level::Debug, "corvantis::storage", true}, {Level::Info, "corvantis::http", false}}},
        // A target that no directive covers is off.
        {"corvantis::storage=debug",
         {{Level::Error, "corvantis", false}, {Level::Debug, "corvantis::storage", true}}},
        {" info , corvantis::http = Trace ,",
         {{Level::Trace, "corvantis::http", true}, {Level::Debug, "x", false}}},
        {"info,debug", {{Level::Debug, "corvantis", true}}},
        {"corvantis=debug,corvantis=error", {{Level::Warn, "corvantis", false}}},
        {"off", {{Level::Error, "corvantis", false}}},
        {"off,corvantis::auth=debug",
         {{Level::Error, "corvantis", false}, {Level::Debug, "corvantis::auth", true}}},
        // Unreadable: the whole filter falls back to "info".
        {"", {{Level::Info, "corvantis", true}, {Level::Debug, "corvantis", false}}},
        {"verbose", {{Level::Info, "corvantis", true}, {Level::Debug, "corvantis", false}}},
        {"debug,corvantis=loud", {{Level::Info, "corvantis", true}, {Level::Debug, "corvantis", false}}},
        {"corvantis=", {{Level::Info, "corvantis", true}, {Level::Debug, "corvantis", false}}},
        {"=debug", {{Level::Info, "corvantis", true}, {Level::Debug, "corvantis", false}}},
        {"corvantis", {{Level::Info, "corvantis", true}, {Level::Trace, "corvantis", false}}},
        {"corvantis http=debug", {{Level::Info, "corvantis", true}, {Level::Debug, "corvantis", false}}},
        {"[request]=debug", {{Level::Info, "corvantis", true}, {Level::Debug, "corvantis", false}}},
    };
    for (const FilterCase& c : cases) {
        // parse_or_info always yields a filter; a null pointer stands for the unset variable and
        // gives the info default.
        const Filter filter = Filter::parse_or_info(c.directives);
        for (const Decision& d : c.decisions) {
            EXPECT_EQ(filter.enabled(d.level, d.target), d.enabled)
                << "filter '" << (c.directives ? c.directives : "(unset)") << "' target " << d.target
                << " level " << corvantis::logging::level_name(d.level);
        }
    }
}

// parse reports unreadable input as an empty optional, including a string of only spaces and
// commas. max_level is the most verbose level any directive enables: Trace comes from the target
// directive even though the default is warn. "off" enables nothing, which is reported as nullopt.
TEST(LoggingFilter, ParseReportsUnreadableAndMaxLevel) {
    EXPECT_FALSE(Filter::parse("").has_value());
    EXPECT_FALSE(Filter::parse(" , ").has_value());
    EXPECT_FALSE(Filter::parse("info,nonsense").has_value());
    EXPECT_EQ(Filter::parse("warn,corvantis::http=trace")->max_level(), Level::Trace);
    EXPECT_EQ(Filter().max_level(), Level::Info);
    EXPECT_EQ(Filter::parse("off")->max_level(), std::nullopt);
}

}  // namespace
