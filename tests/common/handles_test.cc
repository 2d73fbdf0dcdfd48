/*
 * Checks the descriptor and stream owners, the full write and the EINTR retry against real pipes
 * and counted lambdas. Ownership is judged from outside: after an owner ends, resets or replaces,
 * the raw number kept in fds is probed with is_open.
 */
#include "common-quillpost/handles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace
{
bool is_open(int fd)
{
    // F_GETFD changes nothing and fails with EBADF once the number is closed.
    return fcntl(fd, F_GETFD) != -1;
}

TEST(handles, unique_fd_closes_once_when_its_owner_ends_or_says_so)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        unique_fd r(fds[0]);
        EXPECT_EQ(r.get(), fds[0]);
    }
    EXPECT_FALSE(is_open(fds[0]));

    unique_fd w(fds[1]);
    EXPECT_TRUE(w.reset());
    EXPECT_FALSE(is_open(fds[1]));
    EXPECT_EQ(w.get(), -1);
    // Nothing left to close: a second reset is a success, not a close of a reused number.
    EXPECT_TRUE(w.reset());

    ASSERT_EQ(pipe(fds), 0);
    unique_fd owner(fds[0]);
    owner.replace(fds[1]);
    EXPECT_FALSE(is_open(fds[0]));
    EXPECT_TRUE(is_open(fds[1]));
}

TEST(handles, unique_file_closes_its_stream)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // With no writer left, fgetc meets end of file instead of blocking.
    close(fds[1]);
    {
        unique_file f(fdopen(fds[0], "r"));
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(fgetc(f.get()), EOF);
    }
    EXPECT_FALSE(is_open(fds[0]));
}

TEST(handles, write_all_writes_every_byte_and_reports_a_failure)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    unique_fd r(fds[0]);
    unique_fd w(fds[1]);
    // The 3003 bytes fit in a Linux pipe's buffer, so one thread can write them all before
    // reading.
    std::string text(3000, 'x');
    text += "end";
    ASSERT_TRUE(write_all(w.get(), text.data(), text.size()));
    // The read loop below ends only when the write end is closed.
    ASSERT_TRUE(w.reset());
    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = read(r.get(), buf, sizeof buf)) > 0) {
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, text);

    EXPECT_FALSE(write_all(-1, "x", 1));
    EXPECT_EQ(errno, EBADF);
    EXPECT_TRUE(write_all(-1, "", 0));
}

TEST(handles, retry_on_eintr_calls_again_only_after_eintr)
{
    int calls = 0;
    int r = retry_on_eintr([&] {
        ++calls;
        // Calls 1 and 2 give -1 with EINTR; call 3 gives 7 and stops the retry.
        errno = calls < 3 ? EINTR : 0;
        return calls < 3 ? -1 : 7;
    });
    EXPECT_EQ(r, 7);
    EXPECT_EQ(calls, 3);

    calls = 0;
    r = retry_on_eintr([&] {
        ++calls;
        errno = EAGAIN;
        return -1;
    });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(calls, 1);
}
} // namespace
