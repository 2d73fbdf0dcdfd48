/*
 * Runs the reader of the international dialing config and the checks on phone numbers over tables
 * of inputs and expected results. The reader's outcome reaches the limit check only through
 * modem_state.max_dial_digits, so the tests that depend on it use the modem fixture and put a
 * value there before checking a number. Normalising and the limit check rewrite the caller's
 * buffer in place, while the test for a digit only reads, so a number is cleaned first and tested
 * after.
 */
#include "daemon/sendqueue/number_check.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "daemon/state/modem_state.h"
#include "tests/support/fixture.h"

namespace
{

using number_check_test = modem_fixture;

TEST_F(number_check_test, dialing_config_first_deciding_line_wins)
{
    constexpr int before = 7; // a limit set earlier, to show what is left alone
    struct row {
        const char *file; // nullptr: no file
        int limit;
    };
    // Digits are read as far as they go: 12abc gives 12, a blank before the 4 is skipped and
    // 99999999999 is held at INT_MAX. A disabling line gives 0, but only when it comes before a
    // usable max-digits line.
    const row rows[] = {
        {nullptr, before},
        {"", before},
        {"# nothing here\nfoo=bar\n", before},
        {"max-digits=10\n", 10},
        {"max-digits=10", 10},
        {"int-dialing=disable\nmax-digits=10\n", 0},
        {"max-digits=10\nint-dialing=disable\n", 10},
        {"max-digits=-1\n", -1},
        {"max-digits=12abc\n", 12},
        {"max-digits= 4\n", 4},
        {"max-digits=99999999999\n", INT_MAX},
        // Holds the key but not the form: the value stays and the reading ends there.
        {"max-digits = 10\nmax-digits=3\n", before},
        {"#max-digits=5\nmax-digits=3\n", before},
        {"max-digits=\nmax-digits=3\n", before},
        // Only the first 29 characters of a line are read.
        {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx int-dialing=disable\nmax-digits=9\n", 9},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.file != nullptr ? r.file : "<no file>");
        // Set again for each row, or a row that expects the value to stay would see the result of
        // the row before.
        modem_state.max_dial_digits = before;
        if (r.file != nullptr) {
            root.write_file("/var/config/international_dialing", r.file);
        } else {
            std::remove(root.at("/var/config/international_dialing").c_str());
        }
        read_international_dialing_config();
        EXPECT_EQ(modem_state.max_dial_digits, r.limit);
    }
}

TEST(normalize_phone_number, keeps_a_leading_plus_and_the_digits)
{
    struct row {
        const char *in;
        const char *out;
    };
    // A plus survives only as the very first character: a blank before it costs the plus, and of
    // two only the first is kept.
    const row rows[] = {
        {"+49 (171) 123-45.67", "+491711234567"},
        {"12+34", "1234"},
        {"++1", "+1"},
        {" +1", "1"},
        {"abc", ""},
        {"", ""},
        {"+", "+"},
        {"0049/30\t12", "00493012"},
    };
    for (const auto &r : rows) {
        // Room for 50 characters and the terminator, which the copy below includes.
        char number[51];
        ASSERT_TRUE(strlen(r.in) < sizeof number);
        memcpy(number, r.in, strlen(r.in) + 1);
        normalize_phone_number(number);
        EXPECT_STREQ(number, r.out) << r.in;
    }
}

TEST_F(number_check_test, validate_counts_digits_against_the_limit)
{
    struct row {
        int limit;
        const char *number;
        int result;
        const char *cleaned;
    };
    // The plus is not counted, so +0123456789 fits a limit of 10. Limit 0 lets 31 digits through,
    // while -1 refuses even an empty number, as zero digits exceed it. A refused number is left
    // cleaned as well.
    const row rows[] = {
        {10, "0123456789", 1, "0123456789"},
        {10, "01234567890", 0, "01234567890"},
        {10, "+0123456789", 1, "+0123456789"},
        {10, "+01 234-567 (89)", 1, "+0123456789"},
        {10, "+01 234-567 (890)", 0, "+01234567890"},
        {0, "0123456789012345678901234567890", 1, "0123456789012345678901234567890"},
        {3, "abcdef", 1, ""},
        {-1, "", 0, ""},
        {-1, "1", 0, "1"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.number) + " limit " + std::to_string(r.limit));
        modem_state.max_dial_digits = r.limit;
        char number[51];
        memcpy(number, r.number, strlen(r.number) + 1);
        EXPECT_EQ(validate_send_number(number), r.result);
        EXPECT_STREQ(number, r.cleaned);
    }
}

TEST(is_valid_phone_number, needs_a_digit_and_leaves_the_text)
{
    struct row {
        const char *number;
        int result;
    };
    const row rows[] = {{"", 0}, {"+", 0}, {"abc", 0}, {"a1", 1}, {"+4912345", 1}, {"--9", 1}};
    for (const auto &r : rows) {
        std::string copy = r.number;
        EXPECT_EQ(is_valid_phone_number(copy.c_str()), r.result) << r.number;
        EXPECT_EQ(copy, r.number);
    }
}

TEST_F(number_check_test, a_digit_limit_that_is_no_number_is_named)
{
    struct warning_row {
        const char *file;
        const char *warning; // nullptr: none
    };
    const warning_row rows[] = {
        {"max-digits=ten\n",
         "/var/config/international_dialing: max-digits=ten is not valid; using the default "
         "(no limit)."},
        {"max-digits=\n", "max-digits= is not valid"},
        {"max-digits=10\n", nullptr},
        {"int-dialing=disable\n", nullptr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.file);
        root.write_file("/var/config/international_dialing", r.file);
        logs.clear();
        // 0 means no limit, the default the warning names, so the check below shows that a bad
        // value leaves it in force.
        modem_state.max_dial_digits = 0;
        read_international_dialing_config();
        EXPECT_EQ(logs.count("is not valid"), r.warning != nullptr ? 1 : 0) << logs.dump();
        if (r.warning != nullptr) {
            EXPECT_TRUE(logs.contains(r.warning)) << logs.dump();
            EXPECT_EQ(modem_state.max_dial_digits, 0);
        }
    }
}

TEST_F(number_check_test, letters_only_pass_the_limit_but_are_not_a_number)
{
    root.write_file("/var/config/international_dialing", "max-digits=10\n");
    read_international_dialing_config();
    char number[51] = "CALLME";
    // Cleaning removes all six letters, and zero digits are within 10, so the limit check passes
    // with an empty buffer. A caller needs the digit test on the cleaned text as well to turn such
    // input away.
    EXPECT_EQ(validate_send_number(number), 1);
    EXPECT_STREQ(number, "");
    EXPECT_EQ(is_valid_phone_number(number), 0);
}

} // namespace
