// The strict JSON reader and the typed cursor built on the same scanner. A value that reads must
// write canonically and read back equal; the cursor must accept and refuse exactly what the reader
// does, with the same error at the same place.
#include <boost/json/value.hpp>
#include <string>

#include "fuzz_check.hpp"
#include "json/reader.hpp"
#include "json/typed.hpp"
#include "json/writer.hpp"

namespace json = corvantis::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = corvantis::fuzz::as_text(data, size);
    const auto value = json::read_value(text);

    json::Cursor cursor(text);
    const auto by_cursor = cursor.read_value();
    cursor.finish();
    CORVANTIS_FUZZ_CHECK(cursor.failed() == !value.has_value(), text);
    if (!value) {
        CORVANTIS_FUZZ_CHECK(cursor.error() == value.error(), text);
    } else {
        CORVANTIS_FUZZ_CHECK(by_cursor && *by_cursor == *value, text);
    }

    json::Cursor skipping(text);
    skipping.skip_value();
    skipping.finish();
    CORVANTIS_FUZZ_CHECK(skipping.failed() == !value.has_value(), text);
    if (!value) CORVANTIS_FUZZ_CHECK(skipping.error() == value.error(), text);

    const auto object = json::read_object(text);
    if (value && value->is_object()) {
        CORVANTIS_FUZZ_CHECK(object && *object == value->get_object(), text);
    } else {
        CORVANTIS_FUZZ_CHECK(!object, text);
    }
    if (!value) return 0;

    const std::string written = json::to_string(*value);
    const auto again = json::read_value(written);
    CORVANTIS_FUZZ_CHECK(again && *again == *value, written);
    CORVANTIS_FUZZ_CHECK(json::to_string(*again) == written, written);
    return 0;
}
