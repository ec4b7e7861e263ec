// Process entry of the corvantis statistics collector.
#include "app/entry.hpp"
#include "config/cli.hpp"
#include "platform/exit.hpp"

int main(int argc, char** argv) {
    corvantis::app::run_entry(corvantis::config::parse_args(argc, argv));
    // Helper threads (log rotation) may still run: end through the one exit path, never exit().
    corvantis::platform::exit_process(0);
}
