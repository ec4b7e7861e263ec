// Process entry of the corvantis statistics collector.
#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--version") {
            std::puts("corvantis " CORVANTIS_VERSION_TEXT);
            return 0;
        }
    }
    std::puts("corvantis " CORVANTIS_VERSION_TEXT ": the server is not built yet; try --version");
    return 0;
}
