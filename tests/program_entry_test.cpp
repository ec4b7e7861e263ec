// Process-entry helpers: the install options, the blank-text rule and the version pieces.
#include <gtest/gtest.h>

#include "app/entry.hpp"
#include "app/main_body.hpp"
#include "text/space.hpp"

namespace corvantis {
namespace {

// Only the exact lowercase name counts as the default. A change of case or an added suffix does
// not.
TEST(ProgramEntry, InstallOptionsKnowTheDefaultName) {
    const app::InstallOptions options = app::make_install_options("corvantis");
    EXPECT_EQ(options.description, "Corvantis telemetry collector (Tesmerwand)");
    EXPECT_FALSE(options.delayed_auto_start);
    EXPECT_TRUE(options.is_default_name);
    EXPECT_FALSE(app::make_install_options("Corvantis").is_default_name);
    EXPECT_FALSE(app::make_install_options("corvantis2").is_default_name);
}

// Empty text and text made only of white space, ASCII or Unicode, read as absent. Any other text
// comes back unchanged, surrounding spaces included.
TEST(ProgramEntry, BlankTextsCountAsAbsent) {
    using text::non_blank;
    EXPECT_FALSE(non_blank(std::nullopt));
    EXPECT_FALSE(non_blank(std::string()));
    EXPECT_FALSE(non_blank(std::string("  \t")));
    EXPECT_FALSE(non_blank(std::string("\u3000\u00a0\u2028\r\n")));
    EXPECT_EQ(non_blank(std::string(" /srv/tls ")), " /srv/tls ");
    EXPECT_EQ(non_blank(std::string("\u200b")), "\u200b");  // zero-width space is not white space
}

// The banner must point to --license, and the license text must name the program with this version
// number.
TEST(ProgramEntry, VersionPieces) {
    EXPECT_EQ(app::version_number(), "1.12.6");
    EXPECT_EQ(app::commit_id(), "bcd8897");
    EXPECT_NE(app::banner_text().find("--license"), std::string::npos);
    EXPECT_NE(app::license_text().find("corvantis 1.12.6"), std::string::npos);
}

}  // namespace
}  // namespace corvantis
