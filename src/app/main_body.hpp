// The main asynchronous body: print-and-exit options, logging, configuration, TLS set-up, then
// storage, serving and the orderly shutdown.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "config/cli.hpp"

namespace corvantis::app {

// The terms of use printed by --license.
std::string_view license_text();

// The first log line of every run.
std::string banner_text();

// The version without the commit ("1.12.6") and the commit ("bcd8897").
std::string_view version_number();
std::string_view commit_id();

boost::asio::awaitable<void> async_main(config::Args args);

}  // namespace corvantis::app
