/*
 * Checks text helpers that work in place on the caller's buffer: splitting at a separator string,
 * cutting at the last line feed and replacing single characters. The inputs are therefore writable
 * arrays or string copies, not literals. Both splitters take a null text as the sign to go on from
 * the stored position, which strtok_str keeps in the shared state and strtok_str_r in a pointer of
 * the caller.
 */
#include "common-quillpost/parsing.h"

#include <gtest/gtest.h>

#include <string>

#include "common-quillpost/shared_state.h"

TEST(strtok_str, splits_message_command_and_keeps_the_tail_at_the_position)
{
    char text[] = "7^|^+4912345^|^0^|^5^|^hello";
    EXPECT_STREQ(strtok_str(text, "^|^"), "7");
    EXPECT_STREQ(strtok_str(nullptr, "^|^"), "+4912345");
    EXPECT_STREQ(strtok_str(nullptr, "^|^"), "0");
    EXPECT_STREQ(strtok_str(nullptr, "^|^"), "5");
    // No separator follows the last piece, so it is not returned as a piece. It stays whole at the
    // stored position, where the caller picks it up.
    EXPECT_EQ(strtok_str(nullptr, "^|^"), nullptr);
    EXPECT_STREQ(quillpost().strtok_str_position, "hello");
    // Asking again changes nothing.
    EXPECT_EQ(strtok_str(nullptr, "^|^"), nullptr);
    EXPECT_STREQ(quillpost().strtok_str_position, "hello");
}

TEST(strtok_str_r, empty_pieces_and_end_of_text)
{
    char text[] = "a^|^^|^b^|^";
    char *pos = nullptr;
    EXPECT_STREQ(strtok_str_r(text, "^|^", &pos), "a");
    // Two separators in a row enclose an empty piece, which is returned and not skipped as
    // strtok(3) would.
    EXPECT_STREQ(strtok_str_r(nullptr, "^|^", &pos), "");
    EXPECT_STREQ(strtok_str_r(nullptr, "^|^", &pos), "b");
    // The position now points at the empty rest.
    EXPECT_EQ(strtok_str_r(nullptr, "^|^", &pos), nullptr);
    ASSERT_NE(pos, nullptr);
    EXPECT_STREQ(pos, "");
}

TEST(strtok_str_r, null_position_or_nothing_stored_gives_null)
{
    char text[] = "a,b";
    EXPECT_EQ(strtok_str_r(text, ",", nullptr), nullptr);
    EXPECT_STREQ(text, "a,b") << "text must be untouched";
    char *pos = nullptr;
    EXPECT_EQ(strtok_str_r(nullptr, ",", &pos), nullptr);
    char no_separator[] = "abc";
    // The position starts in a different buffer, so any write to it would show.
    char *kept = text;
    EXPECT_EQ(strtok_str_r(no_separator, ",", &kept), nullptr);
    EXPECT_EQ(kept, text) << "position must stay where it was";
}

TEST(chomp_newline, cuts_at_the_last_line_feed)
{
    struct chomp_case {
        const char *in;
        const char *out;
    };
    // Whatever follows the last line feed goes with it, so "a\nb" becomes "a"; a carriage return
    // before it stays.
    const chomp_case cases[] = {
        {"abc\n", "abc"}, {"a\nb\n", "a\nb"}, {"a\nb", "a"},
        {"abc", "abc"},   {"", ""},           {"abc\r\n", "abc\r"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        std::string buf = c.in;
        EXPECT_EQ(chomp_newline(buf.data()), buf.data());
        EXPECT_STREQ(buf.c_str(), c.out);
    }
    EXPECT_EQ(chomp_newline(nullptr), nullptr);
}

TEST(lame_imitation_tr, replaces_in_place)
{
    struct tr_case {
        const char *in;
        char oldc;
        char newc;
        const char *out;
    };
    const tr_case cases[] = {
        {"+49+123", '+', ' ', " 49 123"}, {"a\rb\r", '\r', '\n', "a\nb\n"},
        {"same", 's', 's', "same"},  // same old and new character: unchanged
        {"zero", '\0', 'x', "zero"}, // the terminator is never replaced
        {"none", 'q', 'x', "none"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        std::string buf = c.in;
        EXPECT_EQ(lame_imitation_tr(buf.data(), c.oldc, c.newc), buf.data());
        EXPECT_STREQ(buf.c_str(), c.out);
    }
    EXPECT_EQ(lame_imitation_tr(nullptr, 'a', 'b'), nullptr);
}
