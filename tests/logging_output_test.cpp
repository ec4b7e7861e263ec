// Logging output: exact JSON and pretty lines, spans, escaping, the filter in front of all work,
// and whole lines under concurrent use.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "logging/format.hpp"
#include "logging/log.hpp"

namespace {

namespace logging = corvantis::logging;
using logging::Level;
using namespace std::chrono;

// The instant carries 123456789 ns. kTs shows 123456, so the extra 789 ns are cut off rather than
// rounded up to 123457.
system_clock::time_point fixed_time() noexcept {
    return sys_days{year{2026} / 12 / 13} + hours{20} + minutes{7} + seconds{43} + nanoseconds{123456789};
}

constexpr const char* kTs = "2026-12-13T20:07:43.123456Z";

// Captures the lines in a temporary file and pins the clock; leaves logging off afterwards.
class LoggingOutput : public ::testing::Test {
  protected:
    // Trace enables every event, so each test sees all it logs unless it narrows the filter
    // itself.
    void SetUp() override {
        file_ = std::tmpfile();
        ASSERT_NE(file_, nullptr);
        logging::set_output_fd(fileno(file_));
        logging::set_time_source(&fixed_time);
        use(logging::Format::Json, false, "trace");
    }
    // The filter is turned off before output returns to standard output, so the next test starts
    // with logging off. Passing null restores the normal clock. The file is closed only after the
    // logger stops writing to its descriptor.
    void TearDown() override {
        logging::set_filter("off");
        logging::set_output_fd(STDOUT_FILENO);
        logging::set_time_source(nullptr);
        std::fclose(file_);
    }
    // init is called first because it also sets the filter, from the environment. Calling
    // set_filter afterwards replaces that choice with the test's own filter.
    static void use(logging::Format format, bool color, std::string_view filter) {
        logging::init(format, color);
        logging::set_filter(filter);
    }
    // pread reads the descriptor from offset 0 without touching the stdio buffer or the file
    // offset the logger writes at. The loop ends at end of file or on an error.
    std::string output() const {
        std::string out;
        char buf[4096];
        const int fd = fileno(file_);
        off_t at = 0;
        while (true) {
            const ssize_t n = ::pread(fd, buf, sizeof buf, at);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
        return out;
    }
    FILE* file_ = nullptr;
};

// Keys come in a fixed order: timestamp, level, fields (message first, then the fields in call
// order) and target. Integers print plainly, up to UINT64_MAX. 5.0 keeps its ".0", so it still
// reads as a float, and 1e22 uses exponent form. An event without fields still carries fields
// holding the message.
TEST_F(LoggingOutput, JsonLineHasKeysInOrderAndTypedValues) {
    const std::string tag = "probe-1";
    CV_INFO("corvantis::storage::dispatcher", "Actor spawned", {"tag", tag}, {"count", 3u}, {"delta", -2},
            {"ratio", 0.5}, {"whole", 5.0}, {"big", 1e22}, {"ok", true}, {"max", UINT64_MAX});
    CV_WARN("corvantis", "plain");
    EXPECT_EQ(output(),
              std::string("{\"timestamp\":\"") + kTs +
                  "\",\"level\":\"INFO\",\"fields\":{\"message\":\"Actor spawned\",\"tag\":\"probe-1\","
                  "\"count\":3,\"delta\":-2,\"ratio\":0.5,\"whole\":5.0,\"big\":1e22,\"ok\":true,"
                  "\"max\":18446744073709551615},\"target\":\"corvantis::storage::dispatcher\"}\n"
                  "{\"timestamp\":\"" +
                  kTs +
                  "\",\"level\":\"WARN\",\"fields\":{\"message\":\"plain\"},\"target\":\"corvantis\"}\n");
}

TEST_F(LoggingOutput, JsonEscapesTextAndKeepsLinesValid) {
    CV_ERROR("corvantis", "say \"hi\"\n", {"path", "C:\\x\t\x01\xC3\xA9\xFF"}, {"nan", 0.0 / 0.0});
    EXPECT_EQ(output(), std::string("{\"timestamp\":\"") + kTs +
                            "\",\"level\":\"ERROR\",\"fields\":{\"message\":\"say \\\"hi\\\"\\n\","
                            "\"path\":\"C:\\\\x\\t\\u0001\xC3\xA9\xEF\xBF\xBD\",\"nan\":null},"
                            "\"target\":\"corvantis\"}\n");
}

// A span's fields come before its name. "span" holds the innermost span and "spans" holds all of
// them, outermost first. SpanScope makes request current for unqualified events. A nested null
// scope clears the current spans until it ends, and the enclosing scope is then restored. An event
// with no span has neither key.
TEST_F(LoggingOutput, JsonCarriesInnermostSpanAndAllSpansOutermostFirst) {
    const logging::SpanStack request =
        logging::enter_span(nullptr, "request", Level::Debug, {{"req", "00000000ab"}});
    const logging::SpanStack inner =
        logging::enter_span(request, "corvantis::service", "query", Level::Trace, {{"limit", 10u}});
    CV_LOG_IN(inner, Level::Debug, "corvantis::handlers", "Reading");
    {
        const logging::SpanScope scope(request);
        CV_DEBUG("corvantis", "Request started", {"method", "GET"});
        {
            const logging::SpanScope nested(nullptr);
            CV_DEBUG("corvantis", "outside");
        }
        EXPECT_EQ(logging::current_spans(), request);
    }
    CV_DEBUG("corvantis", "after");
    const std::string head =
        std::string("{\"timestamp\":\"") + kTs + "\",\"level\":\"DEBUG\",\"fields\":{\"message\":";
    const std::string req = "{\"req\":\"00000000ab\",\"name\":\"request\"}";
    EXPECT_EQ(
        output(),
        head + "\"Reading\"},\"target\":\"corvantis::handlers\",\"span\":{\"limit\":10,\"name\":\"query\"}," +
            "\"spans\":[" + req + ",{\"limit\":10,\"name\":\"query\"}]}\n" + head +
            "\"Request started\",\"method\":\"GET\"},\"target\":\"corvantis\",\"span\":" + req +
            ",\"spans\":[" + req + "]}\n" + head + "\"outside\"},\"target\":\"corvantis\"}\n" + head +
            "\"after\"},\"target\":\"corvantis\"}\n");
}

// With the info filter, a debug span without a parent yields nullptr. With a parent, the parent
// comes back unchanged, so the disabled span never shows in any line.
TEST_F(LoggingOutput, DisabledSpanLeavesNoTrace) {
    logging::set_filter("info");
    const logging::SpanStack root = logging::enter_span(nullptr, "request", Level::Debug, {{"req", "1"}});
    EXPECT_EQ(root, nullptr);
    const logging::SpanStack outer = logging::enter_span(nullptr, "outer", Level::Info, {});
    const logging::SpanStack same = logging::enter_span(outer, "request", Level::Debug, {{"req", "1"}});
    EXPECT_EQ(same, outer);
    CV_LOG_IN(same, Level::Info, "corvantis", "m");
    EXPECT_EQ(output(), std::string("{\"timestamp\":\"") + kTs +
                            "\",\"level\":\"INFO\",\"fields\":{\"message\":\"m\"},\"target\":\"corvantis\","
                            "\"span\":{\"name\":\"outer\"},\"spans\":[{\"name\":\"outer\"}]}\n");
}

TEST_F(LoggingOutput, PrettyLineEscapesControlCharacters) {
    use(logging::Format::Pretty, false, "debug");
    const logging::SpanStack request =
        logging::enter_span(nullptr, "request", Level::Debug, {{"req", "00000000ab"}});
    CV_LOG_IN(request, Level::Info, "corvantis", "Request\nstarted", {"method", "GET"},
              {"path", "/a\"b\\c\r\n\x1b[31m\xC2\x9B\x7F"}, {"n", 5}, {"f", 1.0}, {"nan", 0.0 / 0.0},
              {"ok", false});
    CV_WARN("corvantis::auth", "Denied");
    EXPECT_EQ(output(),
              std::string(kTs) +
                  "  INFO request{req=\"00000000ab\"}: corvantis: Request\\nstarted method=\"GET\" "
                  "path=\"/a\\\"b\\\\c\\r\\n\\u{1b}[31m\\u{9b}\\u{7f}\" n=5 f=1.0 nan=NaN ok=false\n" +
                  kTs + "  WARN corvantis::auth: Denied\n");
}

// Only the first line may hold escapes: a red code before ERROR and a reset after it. The first
// escape anywhere must be that red code, and none may follow the reset, so the uncoloured pretty
// line and the JSON line carry none.
TEST_F(LoggingOutput, PrettyColoursLevelOnlyWhenAsked) {
    use(logging::Format::Pretty, true, "info");
    CV_ERROR("corvantis", "boom");
    use(logging::Format::Pretty, false, "info");
    CV_ERROR("corvantis", "boom");
    use(logging::Format::Json, true, "info");  // JSON never carries colour codes
    CV_ERROR("corvantis", "boom");
    const std::string out = output();
    EXPECT_EQ(out.substr(0, out.find('\n') + 1),
              std::string(kTs) + " \x1b[31mERROR\x1b[0m corvantis: boom\n");
    EXPECT_EQ(out.find('\x1b'), out.find("\x1b[31m"));
    EXPECT_EQ(out.find('\x1b', out.find("[0m")), std::string::npos);
}

// Each of the first three events is below its target's level: debug under the info default, info
// under storage=warn, and trace under info. The arguments must not be evaluated. The enabled event
// evaluates its message and its one field once each, so the counter reaches exactly 2.
TEST_F(LoggingOutput, DisabledLevelEvaluatesNothing) {
    logging::set_filter("info,corvantis::storage=warn");
    int evaluated = 0;
    const auto count = [&evaluated] { return ++evaluated; };
    const auto message = [&evaluated] {
        ++evaluated;
        return std::string("m");
    };
    CV_DEBUG("corvantis", message(), {"n", count()});
    CV_INFO("corvantis::storage::actor", message(), {"n", count()});
    CV_LOG_IN(nullptr, Level::Trace, "corvantis", message(), {"n", count()});
    EXPECT_EQ(evaluated, 0);
    EXPECT_EQ(output(), "");
    CV_INFO("corvantis", message(), {"n", count()});
    EXPECT_EQ(evaluated, 2);
    EXPECT_FALSE(logging::enabled(Level::Info, "corvantis::storage"));
    EXPECT_TRUE(logging::enabled(Level::Warn, "corvantis::storage"));
}

// init reads CORVANTIS_LOG each time it is called. An unreadable value, like an unset one, falls
// back to info.
TEST_F(LoggingOutput, InitReadsFilterFromEnvironment) {
    ::setenv("CORVANTIS_LOG", "corvantis::http=debug", 1);
    logging::init(logging::Format::Json, false);
    EXPECT_TRUE(logging::enabled(Level::Debug, "corvantis::http::router"));
    EXPECT_FALSE(logging::enabled(Level::Info, "corvantis"));
    ::setenv("CORVANTIS_LOG", "corvantis::http=chatty", 1);
    logging::init(logging::Format::Json, false);
    EXPECT_TRUE(logging::enabled(Level::Info, "corvantis"));
    EXPECT_FALSE(logging::enabled(Level::Debug, "corvantis::http"));
    ::unsetenv("CORVANTIS_LOG");
    logging::init(logging::Format::Json, false);
    EXPECT_TRUE(logging::enabled(Level::Info, "corvantis"));
    EXPECT_FALSE(logging::enabled(Level::Debug, "corvantis"));
}

// Only a non-empty NO_COLOR turns colour off; the terminal check plays no part here.
TEST(LoggingColor, NoColorSetTurnsColourOff) {
    ::setenv("NO_COLOR", "1", 1);
    EXPECT_FALSE(logging::color_from_env());
    // Empty or unset leaves colours on, also when standard output is not a terminal.
    ::setenv("NO_COLOR", "", 1);
    EXPECT_TRUE(logging::color_from_env());
    ::unsetenv("NO_COLOR");
    EXPECT_TRUE(logging::color_from_env());
}

// Invalid UTF-8 would make a JSON line unreadable: each maximal invalid subpart becomes U+FFFD, as
// in every other reader of outside text; well-formed text passes unchanged.
TEST(LoggingEscape, ReplacesMalformedUtf8) {
    const std::string r = "\xEF\xBF\xBD";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"\xC0\x80", r + r},                  // overlong NUL
        {"\xE0\x80\xAF", r + r + r},          // overlong '/'
        {"\xED\xA0\x80", r + r + r},          // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"a\xE2\x82", "a" + r},               // cut short at the end
        {"\xE2\x82z", r + "z"},
    };
    // Both escapers replace malformed input the same way. Only the JSON one adds the surrounding
    // quotes.
    for (const auto& [in, want] : cases) {
        std::string json;
        logging::detail::append_json_text(json, in);
        EXPECT_EQ(json, "\"" + want + "\"");
        std::string pretty;
        logging::detail::append_pretty_text(pretty, in);
        EXPECT_EQ(pretty, want);
    }
}

// Timestamps are UTC with six fractional digits. One nanosecond before the epoch gives the
// previous second with .999999, so the value is floored toward the earlier time, not truncated
// toward zero. A leap day formats normally.
TEST(LoggingTimestamp, FormatsUtcWithMicroseconds) {
    EXPECT_EQ(logging::format_timestamp(fixed_time()), kTs);
    EXPECT_EQ(logging::format_timestamp(system_clock::time_point{}), "1970-01-01T00:00:00.000000Z");
    EXPECT_EQ(logging::format_timestamp(system_clock::time_point{} - nanoseconds{1}),
              "1969-12-31T23:59:59.999999Z");
    EXPECT_EQ(
        logging::format_timestamp(sys_days{year{2024} / 2 / 29} + hours{23} + minutes{59} + seconds{59}),
        "2024-02-29T23:59:59.000000Z");
}

// 8 threads each log 2000 events, so 16000 lines are expected. The 300-character filler makes each
// line long enough that interleaved writes would split or mix lines. Each thread logs under its
// own worker span.
TEST_F(LoggingOutput, ConcurrentEventsStayWholeLines) {
    constexpr int kThreads = 8;
    constexpr int kEvents = 2000;
    const std::string filler(300, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &filler] {
            const logging::SpanStack spans = logging::enter_span(nullptr, "worker", Level::Info, {{"t", t}});
            for (int i = 0; i < kEvents; ++i)
                CV_LOG_IN(spans, Level::Info, "corvantis", "event", {"i", i}, {"fill", filler});
        });
    }
    for (std::thread& th : threads) th.join();
    const std::string out = output();
    std::size_t lines = 0;
    std::size_t start = 0;
    const std::string tail = ",\"fill\":\"" + filler + "\"},\"target\":\"corvantis\",\"span\":{\"t\":";
    // Every line must end in a newline. A partial last line fails the find, and any line missing
    // its head, its whole filler and target, or its closing spans fails the checks below.
    while (start < out.size()) {
        const std::size_t end = out.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const std::string_view line(out.data() + start, end - start);
        ASSERT_TRUE(line.starts_with("{\"timestamp\":")) << line;
        ASSERT_NE(line.find(tail), std::string_view::npos) << line;
        ASSERT_TRUE(line.ends_with(",\"name\":\"worker\"}]}")) << line;
        ++lines;
        start = end + 1;
    }
    EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kEvents));
}

}  // namespace
