// The series POST body: the JSON reader, the structured argument reader and the series operation's
// checks of the arguments (the part of the call that runs before storage is asked anything). A plan
// that passes names each field once, in the order given, and each tag at most once.
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <set>
#include <string>

#include "fuzz_check.hpp"
#include "json/reader.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "service/app_state.hpp"
#include "service/series.hpp"
#include "service/structured_args.hpp"

namespace service = corvantis::service;
namespace storage = corvantis::storage;
namespace runtime = corvantis::runtime;
namespace models = corvantis::models;

namespace {

boost::asio::awaitable<void> idle() {
    co_return;
}

// The checks never reach storage, so the dispatchers' channels can be closed.
template <typename T>
storage::DispatcherHandle<T> closed_dispatcher(boost::asio::io_context& context) {
    auto [sender, receiver] = runtime::make_channel<storage::DispatcherMessage<T>>(1);
    receiver.reset();
    return storage::DispatcherHandle<T>(std::move(sender), runtime::spawn(context.get_executor(), idle()));
}

const service::AppState& shared_state() {
    static boost::asio::io_context context;
    static const service::AppState state{closed_dispatcher<models::ClientStats>(context),
                                         closed_dispatcher<models::ServerStats>(context),
                                         service::SeriesGate(4, 20000, 500),
                                         5,
                                         1000000,
                                         360,
                                         64,
                                         8,
                                         true,
                                         {}};
    return state;
}

void check_plan(const service::SeriesPlan& plan, std::string_view body) {
    std::set<std::string> fields;
    for (const auto& field : plan.fields) CORVANTIS_FUZZ_CHECK(fields.insert(field).second, body);
    CORVANTIS_FUZZ_CHECK(plan.series_fields.size() == plan.fields.size(), body);
    std::set<std::string> tags;
    for (const auto& item : plan.items) CORVANTIS_FUZZ_CHECK(tags.insert(item.tag).second, body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body = corvantis::fuzz::as_text(data, size);
    const auto& state = shared_state();
    const auto value = corvantis::json::read_value(body);
    if (!value) return 0;
    auto request = service::read_series_request(*value);
    if (!request) return 0;
    for (const auto cap : {service::SeriesCellCap::Http, service::SeriesCellCap::Mcp}) {
        const auto plan = service::check_series_request(state, *request, cap);
        if (plan) check_plan(*plan, body);
    }
    return 0;
}
