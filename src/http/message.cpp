// Header fields and the request accessors.
#include "http/message.hpp"

#include "http/responses.hpp"
#include "text/ascii.hpp"

namespace corvantis::http {

// A linear scan where the first match wins, so when a name repeats, later fields are never seen;
// the view points into entries_ and lasts only until the headers change.
std::optional<std::string_view> Headers::find(std::string_view name) const {
    for (const auto& entry : entries_) {
        if (text::equals_ignoring_ascii_case(entry.name, name)) return std::string_view(entry.value);
    }
    return std::nullopt;
}

void Headers::add(std::string name, std::string value) {
    entries_.push_back({std::move(name), std::move(value)});
}

// Removing first makes the new field replace every case-insensitive match, such as "content-type"
// for "Content-Type", and it lands at the end rather than in the old place.
void Headers::set(std::string name, std::string value) {
    remove(name);
    add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
    std::erase_if(entries_,
                  [&](const Entry& entry) { return text::equals_ignoring_ascii_case(entry.name, name); });
}

Request::Request(std::string method, std::string target, Headers headers, BodySource* body)
    : method_(std::move(method)), target_(std::move(target)), headers_(std::move(headers)), body_(body) {}

std::string_view Request::path() const noexcept {
    const std::string_view target = target_;
    // With no "?", find gives npos and substr keeps the whole target; "/a?b=1" gives "/a".
    return target.substr(0, target.find('?'));
}

std::string_view Request::query() const noexcept {
    const std::string_view target = target_;
    const auto mark = target.find('?');
    // A trailing "?" as in "/a?" puts mark + 1 at the end, giving empty text.
    return mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

namespace {

boost::asio::awaitable<std::expected<std::string, Response>> no_body() {
    co_return std::string();
}

}  // namespace

// Hands over the source's own awaitable rather than wrapping it in one more coroutine frame.
boost::asio::awaitable<std::expected<std::string, Response>> Request::read_body() {
    if (body_ == nullptr) return no_body();
    // Clearing body_ before the read means a second call yields the empty text even when the first
    // read failed or was abandoned.
    BodySource* source = std::exchange(body_, nullptr);
    return source->read_body(body_limit_);
}

}  // namespace corvantis::http
