// The form decoder and the record reader of the query strings. Our own decoder rather than a URL
// library's, because the refusal and matching rules depend on exactly these decoding steps.
#include "handlers/query_string.hpp"

#include "http/responses.hpp"
#include "text/percent.hpp"
#include "text/utf8.hpp"

namespace corvantis::handlers {
namespace {

// A form component: "+" is a space, "%XX" a byte, then each UTF-8 fault becomes U+FFFD.
std::string decode_component(std::string_view text) {
    return text::repair(text::percent_decode(text, text::PlusSign::Space));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> decode_query_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view segment = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (segment.empty()) continue;
        const std::size_t eq = segment.find('=');
        const std::string_view key = segment.substr(0, eq);
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view() : segment.substr(eq + 1);
        pairs.emplace_back(decode_component(key), decode_component(value));
    }
    return pairs;
}

std::expected<service::ArgumentValues, std::string> read_query_arguments(std::string_view query,
                                                                         service::ArgumentContract contract) {
    using service::ArgumentKind;
    service::ArgumentValues values(contract);
    for (auto& [key, value] : decode_query_pairs(query)) {
        std::size_t index = 0;
        while (index < contract.size() && contract[index].name != key) ++index;
        if (index == contract.size()) continue;
        switch (contract[index].kind) {
            case ArgumentKind::TagList:
                values.append(index, value);
                break;
            case ArgumentKind::Cursors:
                values.add_item(index, std::move(value));
                break;
            default:
                if (values.given(index)) return std::unexpected("duplicate field `" + key + "`");
                values.set(index, std::move(value));
        }
    }
    for (std::size_t i = 0; i < contract.size(); ++i) {
        if (contract[i].presence == service::Presence::Required && !values.given(i)) {
            return std::unexpected("missing field `" + std::string(contract[i].name) + "`");
        }
    }
    return values;
}

http::Response query_refusal_response(std::string_view message) {
    return http::text_response(400, "Failed to deserialize query string: " + std::string(message));
}

}  // namespace corvantis::handlers
