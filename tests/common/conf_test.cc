/*
 * Checks two ways of looking up a key in a settings file, one matching a line that begins with the
 * key and '=', the other splitting a line into a token and the remainder. The tests write a small
 * file through the fixture, run a lookup on the same path, then compare the return code and the
 * destination buffer. The two lookups signal success differently, 1 for the first and 0 for the
 * second. Buffers are mostly filled beforehand with a known text, so a failed lookup that writes
 * to its destination shows up.
 */
#include "common-quillpost/conf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/fixture.h"

namespace
{
class conf_test : public ::testing::Test
{
  protected:
    temp_root root;
    const char *path = "/var/config/test.conf";
};

struct get_value_case {
    const char *content;
    const char *key;
    int result;
    // Ignored in rows whose result is -1, where the buffer must still read "untouched".
    const char *value; // expected when found
};

const get_value_case get_value_cases[] = {
    {"log_level=4\n", "log_level", 1, "4"},
    {"log_level=4", "log_level", 1, "4"}, // no final line feed
    {"a=1\nlog_level=2\n", "log_level", 1, "2"},
    {"log_level=4\r\n", "log_level", 1, "4\r"},                             // carriage return kept
    {"name= two words \n", "name", 1, " two words "},                       // blanks kept
    {"log_level = 4\n", "log_level", -1, ""},                               // blank before '='
    {" log_level=4\n", "log_level", -1, ""},                                // must begin the line
    {"log_levelx=4\n", "log_level", -1, ""},                                // longer key
    {"log_level=\n", "log_level", 1, ""},                                   // empty value
    {"pdu-status=enable\npdu-status=disable\n", "pdu-status", 1, "enable"}, // first wins
    {"", "log_level", -1, ""},
};

TEST_F(conf_test, get_value_table)
{
    for (const auto &c : get_value_cases) {
        // Names the row in a failure message, since all rows share the same expectations and the
        // loop carries on after a mismatch.
        SCOPED_TRACE(c.content);
        root.write_file(path, c.content);
        char value[100] = "untouched";
        EXPECT_EQ(conf_get_value(path, c.key, value, sizeof value), c.result);
        EXPECT_STREQ(value, c.result == 1 ? c.value : "untouched");
    }
}

TEST_F(conf_test, get_value_missing_file)
{
    char value[100] = "untouched";
    EXPECT_EQ(conf_get_value("/var/config/none.conf", "log_level", value, sizeof value), -1);
    EXPECT_STREQ(value, "untouched");
}

TEST_F(conf_test, get_value_is_bounded_by_the_destination)
{
    root.write_file(path, "key=" + std::string(200, 'v') + "\n");
    char value[101];
    // A guard just past the 100 bytes offered: 200 characters must be cut to 99, with the
    // terminator at index 99 and this byte unchanged.
    value[100] = '#';
    EXPECT_EQ(conf_get_value(path, "key", value, 100), 1);
    EXPECT_EQ(std::string(value), std::string(99, 'v'));
    EXPECT_EQ(value[100], '#');
}

// The key is found although it sits mid-line, because the second piece starts exactly at it. With
// 253 or 255 filler characters that piece would start with "ey=" or "xkey=" and not match.
TEST_F(conf_test, get_value_reads_an_overlong_line_in_pieces)
{
    // 254 characters fill one read; the rest of the line is read as a line of its own.
    root.write_file(path, std::string(254, 'x') + "key=late\n");
    char value[100] = "";
    EXPECT_EQ(conf_get_value(path, "key", value, sizeof value), 1);
    EXPECT_STREQ(value, "late");
}

struct read_key_case {
    const char *content;
    const char *key;
    // Destination size passed to the call, terminator included, so 4 keeps "abc" of "abcdef" and 1
    // leaves an empty string. It must not exceed the 64-byte buffer in read_key_table.
    int size;
    int result;
    const char *value;
};

// Space and '=' both separate. Just one is consumed after the token, so "key==v" yields "=v".
const read_key_case read_key_cases[] = {
    {"sim_status=Disabled - No SIM\n", "sim_status", 64, 0, "Disabled - No SIM"},
    {"smsCount 12\n", "smsCount", 64, 0, "12"},
    {"key = value\n", "key", 64, 0, "= value"}, // the space ends the token
    {"key==v\n", "key", 64, 0, "=v"},
    {"  =key=v\n", "key", 64, 0, "v"},                    // leading separators skipped
    {"key\tv\n", "key", 64, CONF_READ_KEY_NOT_FOUND, ""}, // a tab is no separator
    {"Key=v\n", "key", 64, CONF_READ_KEY_NOT_FOUND, ""},  // case-sensitive
    {"keys=v\n", "key", 64, CONF_READ_KEY_NOT_FOUND, ""}, // whole token compared
    {"key=\nkey\nkey=second\n", "key", 64, 0, "second"},  // nothing left: go on
    {"key=v\r\n", "key", 64, 0, "v\r"},
    {"\n\n  \nkey=v", "key", 64, 0, "v"},
    {"sigVal=-71\nsmsCount=12\n", "smsCount", 64, 0, "12"},
    {"key=abcdef\n", "key", 1, 0, ""},
    {"key=abcdef\n", "key", 4, 0, "abc"},
};

TEST_F(conf_test, read_key_table)
{
    for (const auto &c : read_key_cases) {
        SCOPED_TRACE(c.content);
        root.write_file(path, c.content);
        char value[64] = "untouched";
        EXPECT_EQ(conf_read_key(path, c.key, value, c.size), c.result);
        EXPECT_STREQ(value, c.result == 0 ? c.value : "untouched");
    }
}

TEST_F(conf_test, read_key_size_30_keeps_29_characters_of_a_40_character_value)
{
    std::string forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    // The cut-off expected below relies on the value being longer than the size given, so a wrong
    // literal stops the test here.
    ASSERT_EQ(forty.size(), 40u);
    root.write_file(path, "key=" + forty + "\n");
    char value[64];
    // Leaves no terminator in the buffer, so the one ending the 29 characters has to come from the
    // call, at index 29.
    memset(value, '#', sizeof value);
    EXPECT_EQ(conf_read_key(path, "key", value, 30), 0);
    EXPECT_EQ(std::string(value), forty.substr(0, 29));
    EXPECT_EQ(value[30], '#') << "wrote past size";
}

TEST_F(conf_test, read_key_errors)
{
    // The key exists, so the bad-argument results below can't be put down to a failed search.
    root.write_file(path, "key=v\n");
    char value[16] = "untouched";
    EXPECT_EQ(conf_read_key(nullptr, "key", value, 16), CONF_READ_KEY_BAD_ARGUMENT);
    EXPECT_EQ(conf_read_key(path, nullptr, value, 16), CONF_READ_KEY_BAD_ARGUMENT);
    EXPECT_EQ(conf_read_key(path, "key", nullptr, 16), CONF_READ_KEY_BAD_ARGUMENT);
    EXPECT_EQ(conf_read_key(path, "key", value, 0), CONF_READ_KEY_BAD_ARGUMENT);
    EXPECT_EQ(conf_read_key(path, "key", value, -1), CONF_READ_KEY_BAD_ARGUMENT);
    EXPECT_EQ(conf_read_key("/var/config/none", "key", value, 16), CONF_READ_KEY_NO_FILE);
    EXPECT_EQ(conf_read_key(path, "other", value, 16), CONF_READ_KEY_NOT_FOUND);
    // One check covers all the failing calls above that were given this buffer.
    EXPECT_STREQ(value, "untouched");
}
} // namespace
