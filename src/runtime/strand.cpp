// Strands that keep the io_context's concrete executor type, and the executor beneath nested strands.
#include "runtime/strand.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace corvantis::runtime {

namespace {

namespace asio = boost::asio;
using Plain = asio::io_context::executor_type;
using Tracked = asio::io_context::basic_executor_type<std::allocator<void>, 4>;

}  // namespace

// Strands may nest, so it unwraps one layer per pass until the executor is none of the three
// recognised strand types. Example: a strand over a strand over an io_context executor takes two
// passes and returns the io_context executor.
boost::asio::any_io_executor outside_strands(const boost::asio::any_io_executor& executor) {
    asio::any_io_executor base = executor;
    for (;;) {
        if (const auto* strand = base.target<asio::strand<asio::any_io_executor>>()) {
            base = strand->get_inner_executor();
        } else if (const auto* plain_strand = base.target<asio::strand<Plain>>()) {
            base = plain_strand->get_inner_executor();
        } else if (const auto* tracked_strand = base.target<asio::strand<Tracked>>()) {
            base = tracked_strand->get_inner_executor();
        } else {
            return base;
        }
    }
}

// The strand is built over the unwrapped executor's concrete io_context type when it is one of the
// two recognised ones; any other executor gets a strand over the type-erased one.
boost::asio::any_io_executor make_strand_over(const boost::asio::any_io_executor& executor) {
    const asio::any_io_executor base = outside_strands(executor);
    if (const auto* plain = base.target<Plain>()) return asio::make_strand(*plain);
    if (const auto* tracked = base.target<Tracked>()) return asio::make_strand(*tracked);
    return asio::make_strand(base);
}

}  // namespace corvantis::runtime
