// The collect body has two readers: a quick one for the common flat body and the full tree reader.
// On every input both must give the same record, or the same refusal.
#include "fuzz_check.hpp"
#include "models/collect.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body = corvantis::fuzz::as_text(data, size);
    const auto quick = corvantis::models::parse_collect_payload(body);
    const auto tree = corvantis::models::detail::parse_collect_payload_by_tree(body);
    CORVANTIS_FUZZ_CHECK(quick.has_value() == tree.has_value(), body);
    if (quick) {
        CORVANTIS_FUZZ_CHECK(quick->value == tree->value, body);
    } else {
        CORVANTIS_FUZZ_CHECK(quick.error() == tree.error(), body);
    }
    return 0;
}
