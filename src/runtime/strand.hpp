// Strands for connections and tasks.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace corvantis::runtime {

// A new strand over `executor`, or over the executor a strand runs on when `executor` is itself
// one (a strand on a strand would tie the new work to the outer strand).
//
// Over an io_context's own executor the strand keeps that concrete type: it then fits inside
// any_io_executor's small buffer, so the executor copies and work-tracking conversions Asio makes
// on every operation allocate nothing. A strand over the type-erased executor would be copied to
// the heap each time.
boost::asio::any_io_executor make_strand_over(const boost::asio::any_io_executor& executor);

// The executor that `executor` runs its work on once every strand around it is taken off: work posted
// to it may run on any of the pool's threads, in parallel with the strand's own.
boost::asio::any_io_executor outside_strands(const boost::asio::any_io_executor& executor);

}  // namespace corvantis::runtime
