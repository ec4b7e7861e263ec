// The platform's file calls: exclusive creation that never follows a link, renames that never
// replace, and bounded whole-file reads.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/files.hpp"
#include "tls_test_support.hpp"

namespace corvantis::platform {
namespace {

using corvantis::testing::read_text;
using corvantis::testing::ScratchDir;
using corvantis::testing::write_text;

// A second creation on an existing path must fail and leave its content intact.
TEST(PlatformFiles, CreationIsExclusiveAndNeverFollowsALink) {
    ScratchDir scratch;
    const auto fresh = scratch.path() / "fresh.pem";
    auto fd = create_new_file(fresh);
    ASSERT_TRUE(fd.has_value()) << fd.error();
    ASSERT_TRUE(write_and_close(*fd, "written").has_value());
    EXPECT_EQ(read_text(fresh), "written");

    // An existing file, and a link to a file elsewhere, are left alone.
    EXPECT_FALSE(create_new_file(fresh).has_value());
    EXPECT_EQ(read_text(fresh), "written");
    const auto elsewhere = scratch.path() / "elsewhere";
    const auto link = scratch.path() / "link.pem";
    // The link's target does not exist yet, so an open that followed the link would create
    // elsewhere. Instead the link itself counts as an existing file, giving "File exists", and
    // nothing appears at elsewhere.
    std::filesystem::create_symlink(elsewhere, link);
    auto through_link = create_new_file(link);
    ASSERT_FALSE(through_link.has_value());
    EXPECT_EQ(through_link.error(), "File exists");
    EXPECT_FALSE(std::filesystem::exists(elsewhere));
}

// The rename fails while the destination exists, and both files keep their content. Once the
// destination is removed, the same call moves the file and the source name disappears.
TEST(PlatformFiles, RenameWithoutReplacingKeepsBothFiles) {
    ScratchDir scratch;
    const auto from = scratch.path() / "key.pem.new";
    const auto to = scratch.path() / "key.pem";
    write_text(from, "new");
    write_text(to, "old");
    EXPECT_FALSE(rename_no_replace(from, to).has_value());
    EXPECT_EQ(read_text(from), "new");
    EXPECT_EQ(read_text(to), "old");

    remove_file(to);
    ASSERT_TRUE(rename_no_replace(from, to).has_value());
    EXPECT_EQ(read_text(to), "new");
    EXPECT_FALSE(std::filesystem::exists(from));
}

// Exactly limit bytes is accepted, so 100 bytes read under a limit of 100. Under a limit of 99 the
// read fails with too_large set.
TEST(PlatformFiles, WholeFileReadsStopAtTheLimit) {
    ScratchDir scratch;
    const auto file = scratch.path() / "config.json";
    write_text(file, std::string(100, 'x'));
    EXPECT_EQ(read_file(file, 100).value(), std::string(100, 'x'));
    auto over = read_file(file, 99);
    ASSERT_FALSE(over.has_value());
    EXPECT_TRUE(over.error().too_large);

    // A missing file is a plain error: too_large stays false and the text is the system's message
    // for the error.
    auto missing = read_file(scratch.path() / "missing.json", 100);
    ASSERT_FALSE(missing.has_value());
    EXPECT_FALSE(missing.error().too_large);
    EXPECT_EQ(missing.error().text, "No such file or directory");
}

// Creating an existing directory succeeds. Parents are not created, though, so a missing parent
// fails.
TEST(PlatformFiles, DirectoriesThatExistAreNoError) {
    ScratchDir scratch;
    const auto dir = scratch.path() / "tls";
    ASSERT_TRUE(make_directory(dir).has_value());
    EXPECT_TRUE(make_directory(dir).has_value());
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    auto below_missing = make_directory(scratch.path() / "missing" / "tls");
    ASSERT_FALSE(below_missing.has_value());
    EXPECT_EQ(below_missing.error(), "No such file or directory");
}

}  // namespace
}  // namespace corvantis::platform
