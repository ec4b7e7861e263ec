// A body in pieces produced ahead of the connection: while the connection sends one piece, the next
// few are written on the other worker threads. A large answer (a dump of a full ring is some 340 MB)
// then costs the connection's thread little more than its sends.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>

#include "http/message.hpp"

namespace corvantis::http {

// Wraps `pieces` so that up to `depth` pieces are produced ahead on `workers` (an executor over the
// whole thread pool, not a strand, or nothing is gained). The pieces come out in the same order and
// with the same bytes; an exception from `pieces` reaches the connection at the piece where it was
// thrown. Never more than `depth` pieces wait, so the answer's memory stays bounded. When no worker
// has started on the next piece, the connection writes it itself: with a single worker thread nothing
// waits for a job that cannot run.
std::unique_ptr<BodyPieces> produce_ahead(std::unique_ptr<BodyPieces> pieces,
                                          boost::asio::any_io_executor workers, std::size_t depth);

}  // namespace corvantis::http
