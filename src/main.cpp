// Process entry of the corvantis statistics collector.
#include <string>
#include <vector>

#include "app/entry.hpp"
#include "config/cli.hpp"
#include "platform/arguments.hpp"
#include "platform/exit.hpp"
#include "platform/memory.hpp"
#include "platform/std_output.hpp"

int main(int argc, char** argv) {
    // Before anything is written: a reader that goes away early (`corvantis ... | head`) must not end
    // the server; its lines are dropped and serving goes on.
    corvantis::platform::ignore_broken_pipe();
    // Objects freed on another thread than the one that allocated them pile up in the freeing
    // thread's allocator cache; bounded, the caches stop growing within seconds of load. 1 MiB in
    // all keeps a small ring's process flat on two worker threads as well as on four (2 MiB let it
    // grow by 1.1 to 1.6 MiB over 800,000 requests on two), and costs ingest nothing measurable:
    // the same instructions per request with 1 MiB, 2 MiB or tcmalloc's own 32 MiB.
    corvantis::platform::bound_allocator_caches(1024 * 1024);
    std::vector<std::string> words = corvantis::platform::utf8_arguments(argc, argv);
    std::vector<char*> pointers;
    for (std::string& word : words) pointers.push_back(word.data());
    pointers.push_back(nullptr);
    corvantis::app::run_entry(corvantis::config::parse_args(static_cast<int>(words.size()), pointers.data()));
    // Helper threads (log rotation) may still run: end through the one exit path, never exit().
    corvantis::platform::exit_process(0);
}
