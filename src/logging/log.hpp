// Structured logging: events with a level, a target, a message and named fields, spans that carry
// fields, a filter read from CORVANTIS_LOG, and "pretty" or "json" lines on standard output.
//
// Use the macros: they test the filter before a single field expression is evaluated.
//
//   CV_INFO("corvantis::storage::dispatcher", "Actor spawned", {"tag", tag}, {"count", n});
//   CV_LOG_IN(req_spans, Level::Debug, "corvantis", "Request started", {"method", method});
//
// Spans follow a request across threads, so they are never kept only in a thread-local: a SpanStack
// (an immutable, reference-counted chain, innermost span first) travels with the request and events
// are emitted into it with CV_LOG_IN / emit_in. For synchronous code a SpanScope makes a stack the
// thread's current one, which CV_LOG and emit use. A SpanScope must never live across a co_await
// (the coroutine may resume on another thread); asynchronous code re-establishes one on each
// resumption (for example in an executor wrapper) or passes the stack explicitly.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace corvantis::logging {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };
enum class Format : std::uint8_t { Pretty, Json };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level) noexcept;

// One field value. Text is held by view: a Value lives only as long as the call it is passed to
// (spans copy what they keep).
class Value {
  public:
    enum class Kind : std::uint8_t { Bool, Int, Uint, Double, Text };

    Value(bool b) noexcept : kind_(Kind::Bool), bool_(b) {}
    template <std::signed_integral T>
    requires(!std::same_as<T, char>) Value(T v)
    noexcept : kind_(Kind::Int), int_(static_cast<std::int64_t>(v)) {}
    template <std::unsigned_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, char8_t> &&
             !std::same_as<T, char16_t> && !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>) Value(T v)
    noexcept : kind_(Kind::Uint), uint_(static_cast<std::uint64_t>(v)) {}
    template <std::floating_point T>
    Value(T v) noexcept : kind_(Kind::Double), double_(static_cast<double>(v)) {}
    Value(std::string_view s) noexcept : kind_(Kind::Text), text_(s) {}
    Value(const std::string& s) noexcept : kind_(Kind::Text), text_(s) {}
    Value(const char* s) noexcept : kind_(Kind::Text), text_(s) {}
    // A lone char is ambiguous (number or text?): say which.
    Value(char) = delete;

    Kind kind() const noexcept { return kind_; }
    bool as_bool() const noexcept { return bool_; }
    std::int64_t as_int() const noexcept { return int_; }
    std::uint64_t as_uint() const noexcept { return uint_; }
    double as_double() const noexcept { return double_; }
    std::string_view as_text() const noexcept { return text_; }

  private:
    Kind kind_;
    union {
        bool bool_;
        std::int64_t int_;
        std::uint64_t uint_;
        double double_;
        std::string_view text_;
    };
};

struct Field {
    std::string_view name;
    Value value;
};

// The level filter: directives "level" or "target=level" separated by commas; levels trace, debug,
// info, warn, error, off in any case. The directive with the longest target that matches wins (a
// target matches itself and the targets below it, "a::b" matches "a::b" and "a::b::c" but not
// "a::bc"); a bare level applies to every target; a target that no directive matches is off.
class Filter {
  public:
    // The filter "info".
    Filter();
    // nullopt when any directive cannot be read.
    static std::optional<Filter> parse(std::string_view directives);
    // parse(), falling back to "info" when the text is absent, empty or unreadable.
    static Filter parse_or_info(const char* directives);

    bool enabled(Level level, std::string_view target) const noexcept;
    // The most verbose level any target can reach, or nullopt when everything is off.
    std::optional<Level> max_level() const noexcept;

  private:
    struct Directive {
        std::string target;      // empty for a bare level
        std::uint8_t threshold;  // Level value, 5 = off
    };
    std::vector<Directive> directives_;  // longest target first
    std::uint8_t min_threshold_ = 5;
};

// A named span with fields, entered at a level under a target. Immutable once built, so a
// SpanStack can be shared between threads freely. The rendered forms are built once, when the
// span is entered, so that an event inside it costs only a copy.
class Span;
using SpanStack = std::shared_ptr<const Span>;

class Span {
  public:
    Span(SpanStack parent, std::string name, Level level, std::string target,
         std::initializer_list<Field> fields);

    const SpanStack& parent() const noexcept { return parent_; }
    std::string_view name() const noexcept { return name_; }
    Level level() const noexcept { return level_; }
    std::string_view target() const noexcept { return target_; }

    // "name{a=1 b=\"x\"}:" for every span from the outermost to this one, joined.
    std::string_view pretty_chain() const noexcept { return pretty_chain_; }
    // This span as a JSON object: its fields, then "name".
    std::string_view json_object() const noexcept {
        return std::string_view(json_chain_).substr(json_self_at_);
    }
    // The JSON objects of every span from the outermost to this one, comma-separated.
    std::string_view json_chain() const noexcept { return json_chain_; }

  private:
    SpanStack parent_;
    std::string name_;
    Level level_;
    std::string target_;
    std::string pretty_chain_;
    std::string json_chain_;
    std::size_t json_self_at_ = 0;
};

// True when an event at this level under this target would be written. Before init nothing is.
bool enabled(Level level, std::string_view target) noexcept;

// Write one event inside the thread's current span stack (see SpanScope), if the filter lets it.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields);
// Write one event inside the given span stack (null: no span), if the filter lets it.
void emit_in(const SpanStack& spans, Level level, std::string_view target, std::string_view message,
             std::initializer_list<Field> fields);

// A new innermost span under `parent` (null: a root span), under the target "corvantis". When the
// filter disables the span, the result is `parent` itself: events inside show no trace of it.
SpanStack enter_span(const SpanStack& parent, std::string_view name, Level level,
                     std::initializer_list<Field> fields);
// Same, under an explicit target.
SpanStack enter_span(const SpanStack& parent, std::string_view target, std::string_view name, Level level,
                     std::initializer_list<Field> fields);

// Makes `spans` the thread's current span stack until the scope ends, then restores the previous
// one. For synchronous code only: never keep one across a co_await.
class SpanScope {
  public:
    explicit SpanScope(SpanStack spans) noexcept;
    ~SpanScope();
    SpanScope(const SpanScope&) = delete;
    SpanScope& operator=(const SpanScope&) = delete;

  private:
    SpanStack spans_;
    const SpanStack* previous_;
};

// The thread's current span stack (null outside any SpanScope).
const SpanStack& current_spans() noexcept;

// Install the process-wide logger: the output format, colour codes in pretty lines, and the filter
// from CORVANTIS_LOG ("info" when unset or unreadable). Output goes to standard output.
void init(Format format, bool color);
// Colour for pretty lines: on unless NO_COLOR is set to a non-empty value.
bool color_from_env();

// Replace the filter (as init does with CORVANTIS_LOG); "info" when the text cannot be read.
void set_filter(std::string_view directives);
// Write lines to this descriptor instead of standard output (tests, log files).
void set_output_fd(int fd) noexcept;
// Clock for timestamps; null restores the system clock. Lets tests pin the timestamp.
using TimeSource = std::chrono::system_clock::time_point (*)() noexcept;
void set_time_source(TimeSource source) noexcept;

// RFC 3339 in UTC with microseconds: "2026-12-13T20:07:43.123456Z".
std::string format_timestamp(std::chrono::system_clock::time_point time);

namespace detail {
// emit and emit_in without the filter test, for the macros that have just made it.
void write_current(Level level, std::string_view target, std::string_view message,
                   std::initializer_list<Field> fields);
void write_in(const SpanStack& spans, Level level, std::string_view target, std::string_view message,
              std::initializer_list<Field> fields);
}  // namespace detail

}  // namespace corvantis::logging

// The filter is tested before the message or any field expression is evaluated.
#define CV_LOG(level, target, message, ...)                                                           \
    do {                                                                                              \
        if (::corvantis::logging::enabled((level), (target)))                                         \
            ::corvantis::logging::detail::write_current((level), (target), (message), {__VA_ARGS__}); \
    } while (0)

#define CV_LOG_IN(spans, level, target, message, ...)                                                     \
    do {                                                                                                  \
        if (::corvantis::logging::enabled((level), (target)))                                             \
            ::corvantis::logging::detail::write_in((spans), (level), (target), (message), {__VA_ARGS__}); \
    } while (0)

#define CV_TRACE(target, message, ...) \
    CV_LOG(::corvantis::logging::Level::Trace, target, message, __VA_ARGS__)
#define CV_DEBUG(target, message, ...) \
    CV_LOG(::corvantis::logging::Level::Debug, target, message, __VA_ARGS__)
#define CV_INFO(target, message, ...) CV_LOG(::corvantis::logging::Level::Info, target, message, __VA_ARGS__)
#define CV_WARN(target, message, ...) CV_LOG(::corvantis::logging::Level::Warn, target, message, __VA_ARGS__)
#define CV_ERROR(target, message, ...) \
    CV_LOG(::corvantis::logging::Level::Error, target, message, __VA_ARGS__)
