/*
 * Checks that the version text compiled into the library is the same fixed string the built binary
 * prints after the program name on its --version line.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/version.hpp"

TEST(Version, ProgramPrintsVersionLine) {
    EXPECT_EQ(corvantis::version_text(), "1.12.6-bcd8897");
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(CORVANTIS_BINARY " --version", "r"), pclose);
    ASSERT_TRUE(pipe);
    std::array<char, 128> buf{};
    std::string out;
    while (fgets(buf.data(), static_cast<int>(buf.size()), pipe.get()) != nullptr) out += buf.data();
    EXPECT_EQ(out, "corvantis 1.12.6-bcd8897\n");
}
