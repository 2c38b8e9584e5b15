#include "platform/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace {

mode_t ModeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

}  // namespace

TEST(Folders, MakeDirsCreatesMissingParentsWithTheMode) {
    corvane_test::TempDir dir("folders");
    const mode_t old_mask = umask(022);
    for (const std::string rel : {"a/b/c", "t/u/"}) {
        SCOPED_TRACE(rel);
        EXPECT_TRUE(platform::MakeDirs(dir.sub(rel), 0700));
        EXPECT_TRUE(S_ISDIR(ModeOf(dir.sub(rel))));
        EXPECT_EQ(0700u, ModeOf(dir.sub(rel.substr(0, 1))) & 0777);
        EXPECT_TRUE(platform::MakeDirs(dir.sub(rel), 0700));  // already there
    }
    EXPECT_TRUE(platform::MakeDirs(dir.sub("open"), 0755));
    EXPECT_EQ(0755u, ModeOf(dir.sub("open")) & 0777);
    umask(old_mask);

    EXPECT_TRUE(platform::MakeDirs("", 0700));
    corvane_test::WriteFile(dir.sub("file"), "x");
    EXPECT_FALSE(platform::MakeDirs(dir.sub("file"), 0700));
    EXPECT_FALSE(platform::MakeDirs(dir.sub("file/sub"), 0700));
}
