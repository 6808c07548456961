// Files named by users: only regular files within the size limit are opened,
// and nothing blocks (a FIFO without a writer would wait for ever).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "math/input_file.h"

namespace {

TEST(InputFile, OnlyRegularFilesWithinTheLimitAreOpened)
{
    // The process id keeps runs side by side apart; mkdir fails if the folder already exists.
    const std::string dir = testing::TempDir() + "quorvix-input-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string regular = dir + "/ten", fifo = dir + "/fifo";
    std::FILE* f = std::fopen(regular.c_str(), "wb");
    std::fputs("0123456789", f);
    std::fclose(f);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A link is judged by its target: this one leads to a device that can be read without end.
    ASSERT_EQ(symlink("/dev/zero", (dir + "/zero").c_str()), 0);
    // The limit is inclusive: ten bytes pass at 10 and fail at 9. A limit of -1 lifts the size
    // check but not the file type check, as the last case shows.
    const struct {
        const char* name;
        std::string path;
        long long limit;
        const char* reason;  // null: opened
    } cases[] = {
        {"regular", regular, 10, nullptr},
        {"regular, no limit", regular, -1, nullptr},
        {"one byte over", regular, 9, "file too large (9 bytes at most)"},
        {"missing", dir + "/none", 10, "cannot open: No such file or directory"},
        {"folder", dir, 10, "not a regular file (a folder)"},
        {"FIFO", fifo, 10, "not a regular file (a pipe)"},
        {"link to /dev/zero", dir + "/zero", -1, "not a regular file (a device)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char reason[160] = "";
        std::FILE* file = arInputOpen(c.path.c_str(), c.limit, reason, sizeof reason);
        if (c.reason == nullptr) {
            ASSERT_NE(file, nullptr) << reason;
            char text[16] = "";
            // Asking for 16 bytes and getting 10 shows the stream stands at the start of the whole
            // file.
            EXPECT_EQ(std::fread(text, 1, sizeof text, file), 10u);
            std::fclose(file);
        } else {
            EXPECT_EQ(file, nullptr);
            EXPECT_STREQ(reason, c.reason);
            // The check without opening must refuse the same paths, and it accepts having no
            // reason buffer.
            EXPECT_EQ(arInputCheck(c.path.c_str(), c.limit, nullptr, 0), -1);
        }
    }
    // Removes the link, not the device behind it. The folder must be empty before rmdir.
    for (const char* name : {"/ten", "/fifo", "/zero"}) std::remove((dir + name).c_str());
    rmdir(dir.c_str());
}

}  // namespace
