// The private bus starts whichever descriptors its address pipe lands on: the
// daemon gets the pipe's write end as descriptor 3 also when the pipe itself
// takes 3 (read end or write end).

#include "PrivateBus.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

namespace korvel::testing {
namespace {

// Frees descriptors 3 and up, so that the next ones opened are 3, 4, ...
void closeFromThree()
{
    for (int fd = 3; fd < 1024; ++fd)
        close(fd);
}

int openNull() { return open("/dev/null", O_RDONLY); }

TEST(PrivateBus, StartsWhereverItsPipeLands)
{
    struct Case {
        const char* name;
        std::function<void()> arrange; // leaves the lowest free descriptors for the pipe
    };
    const Case cases[] = {
        {"ReadEndOnThreeWriteEndOnFour", [] { closeFromThree(); }},
        {"ReadEndOnThreeWriteEndAbove",
         [] {
             closeFromThree();
             openNull();
             openNull();
             close(3);
         }},
        {"WriteEndOnThree",
         [] {
             closeFromThree();
             close(0);
         }},
        {"BothAboveThree",
         [] {
             closeFromThree();
             openNull();
             openNull();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Descriptors are rearranged in a child, not in the test program.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            c.arrange();
            int code = 1;
            try {
                PrivateBus bus;
                code = bus.ownerPid("org.freedesktop.DBus") > 0 ? 0 : 2;
            } catch (...) {
                code = 3;
            }
            _exit(code);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not run, 2: no answer on the bus, 3: did not start";
    }
}

} // namespace
} // namespace korvel::testing
