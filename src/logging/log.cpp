// The process-wide logger: filter, format and output settings, spans, and the write of one line.
#include "logging/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "logging/format.hpp"
#include "platform/files.hpp"

namespace corvantis::logging {
namespace {

constexpr std::uint8_t kNothingEnabled = 5;

// Settings are read on every event, so they are atomics; a filter is immutable once published.
std::atomic<const Filter*> g_filter{nullptr};
std::atomic<std::uint8_t> g_min_level{kNothingEnabled};  // below this nothing is enabled for any target
std::atomic<Format> g_format{Format::Pretty};
std::atomic<bool> g_color{false};
std::atomic<int> g_fd{STDOUT_FILENO};
std::atomic<TimeSource> g_time_source{nullptr};

std::mutex g_write_mutex;  // one line at a time, so lines from different threads never interleave

thread_local const SpanStack* t_current_spans = nullptr;
const SpanStack kNoSpans;

// A replaced filter may still be in use by a thread that loaded it a moment ago, so filters are
// never freed. They are replaced only at start-up (and in tests), so this costs a few bytes.
void publish_filter(Filter filter) {
    static std::mutex mutex;
    static std::vector<std::unique_ptr<const Filter>> all;
    const std::lock_guard lock(mutex);
    all.push_back(std::make_unique<const Filter>(std::move(filter)));
    const Filter* current = all.back().get();
    g_filter.store(current, std::memory_order_release);
    const auto max = current->max_level();
    g_min_level.store(max ? static_cast<std::uint8_t>(*max) : kNothingEnabled, std::memory_order_release);
}

std::chrono::system_clock::time_point now() noexcept {
    const TimeSource source = g_time_source.load(std::memory_order_relaxed);
    return source != nullptr ? source() : std::chrono::system_clock::now();
}

void write_event(const Span* spans, Level level, std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields) {
    // Each thread formats into its own buffer; only the write itself is serialised.
    thread_local std::string line;
    line.clear();
    const detail::Event event{now(), level, target, message, fields, spans};
    if (g_format.load(std::memory_order_relaxed) == Format::Json) {
        detail::format_json_line(line, event);
    } else {
        detail::format_pretty_line(line, event, g_color.load(std::memory_order_relaxed));
    }
    {
        const std::lock_guard lock(g_write_mutex);
        // A failing log output has nowhere left to report to.
        (void)platform::write_all(g_fd.load(std::memory_order_relaxed), line);
    }
    if (line.capacity() > 64 * 1024) line = std::string();  // one huge event does not pin its buffer
}

const Span* current_span() noexcept {
    return t_current_spans != nullptr ? t_current_spans->get() : nullptr;
}

}  // namespace

std::string_view level_name(Level level) noexcept {
    switch (level) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return "INFO";
        case Level::Warn:
            return "WARN";
        case Level::Error:
            return "ERROR";
    }
    return "";
}

Span::Span(SpanStack parent, std::string name, Level level, std::string target,
           std::initializer_list<Field> fields)
    : parent_(std::move(parent)), name_(std::move(name)), level_(level), target_(std::move(target)) {
    if (parent_ != nullptr) pretty_chain_ = parent_->pretty_chain_;
    detail::append_pretty_text(pretty_chain_, name_);
    if (fields.size() != 0) {
        pretty_chain_ += '{';
        std::string pairs;
        detail::append_pretty_fields(pairs, fields);
        pretty_chain_.append(pairs, 1);  // without the leading space
        pretty_chain_ += '}';
    }
    pretty_chain_ += ':';

    if (parent_ != nullptr) {
        json_chain_ = parent_->json_chain_;
        json_chain_ += ',';
    }
    json_self_at_ = json_chain_.size();
    json_chain_ += '{';
    detail::append_json_fields(json_chain_, fields);
    if (fields.size() != 0) json_chain_ += ',';
    json_chain_ += "\"name\":";
    detail::append_json_text(json_chain_, name_);
    json_chain_ += '}';
}

bool enabled(Level level, std::string_view target) noexcept {
    if (static_cast<std::uint8_t>(level) < g_min_level.load(std::memory_order_relaxed)) return false;
    const Filter* filter = g_filter.load(std::memory_order_acquire);
    return filter != nullptr && filter->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
    if (enabled(level, target)) write_event(current_span(), level, target, message, fields);
}

void emit_in(const SpanStack& spans, Level level, std::string_view target, std::string_view message,
             std::initializer_list<Field> fields) {
    if (enabled(level, target)) write_event(spans.get(), level, target, message, fields);
}

namespace detail {
void write_current(Level level, std::string_view target, std::string_view message,
                   std::initializer_list<Field> fields) {
    write_event(current_span(), level, target, message, fields);
}

void write_in(const SpanStack& spans, Level level, std::string_view target, std::string_view message,
              std::initializer_list<Field> fields) {
    write_event(spans.get(), level, target, message, fields);
}
}  // namespace detail

SpanStack enter_span(const SpanStack& parent, std::string_view name, Level level,
                     std::initializer_list<Field> fields) {
    return enter_span(parent, "corvantis", name, level, fields);
}

SpanStack enter_span(const SpanStack& parent, std::string_view target, std::string_view name, Level level,
                     std::initializer_list<Field> fields) {
    if (!enabled(level, target)) return parent;
    return std::make_shared<const Span>(parent, std::string(name), level, std::string(target), fields);
}

SpanScope::SpanScope(SpanStack spans) noexcept : spans_(std::move(spans)), previous_(t_current_spans) {
    t_current_spans = &spans_;
}

SpanScope::~SpanScope() {
    t_current_spans = previous_;
}

const SpanStack& current_spans() noexcept {
    return t_current_spans != nullptr ? *t_current_spans : kNoSpans;
}

void init(Format format, bool color) {
    g_format.store(format, std::memory_order_relaxed);
    g_color.store(color && format == Format::Pretty, std::memory_order_relaxed);
    publish_filter(Filter::parse_or_info(std::getenv("CORVANTIS_LOG")));
}

bool color_from_env() {
    const char* no_color = std::getenv("NO_COLOR");
    // Whatever standard output is: operators who want plain lines set NO_COLOR, and --log-file and
    // the service host set it themselves.
    return no_color == nullptr || *no_color == '\0';
}

void set_filter(std::string_view directives) {
    publish_filter(Filter::parse(directives).value_or(Filter()));
}

void set_output_fd(int fd) noexcept {
    g_fd.store(fd, std::memory_order_relaxed);
}

void set_time_source(TimeSource source) noexcept {
    g_time_source.store(source, std::memory_order_relaxed);
}

std::string format_timestamp(std::chrono::system_clock::time_point time) {
    std::string out;
    detail::append_timestamp(out, time);
    return out;
}

}  // namespace corvantis::logging
