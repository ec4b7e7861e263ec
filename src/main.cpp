// Process entry of the corvantis statistics collector.
#include "app/entry.hpp"
#include "config/cli.hpp"

int main(int argc, char** argv) {
    corvantis::app::run_entry(corvantis::config::parse_args(argc, argv));
    return 0;
}
