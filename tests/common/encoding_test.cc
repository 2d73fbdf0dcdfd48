#include "common-quillpost/encoding.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common-quillpost/parsing.h"
#include "common-quillpost/paths.h"
#include "common-quillpost/shared_state.h"
#include "tests/support/fixture.h"

extern "C" {
#include <gammu.h>
#include <osmocom/gsm/gsm_utils.h>
// Exported by the library without a public declaration: gammu "unicode" text is UCS-2,
// high byte first, ended by two zero bytes.
void DecodeDefault(unsigned char *dest, const unsigned char *src, size_t len,
                   gboolean UseExtensions, unsigned char *ExtraAlphabet);
void EncodeDefault(unsigned char *dest, const unsigned char *src, size_t *len,
                   gboolean UseExtensions, unsigned char *ExtraAlphabet);
}

namespace
{

// Standard error goes to fd (when it is one) until the object ends.
class stderr_redirect
{
  public:
    stderr_redirect(const stderr_redirect &) = delete;
    stderr_redirect &operator=(const stderr_redirect &) = delete;

  protected:
    stderr_redirect() = default;
    void redirect(int fd)
    {
        fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        if (fd >= 0) {
            dup2(fd, STDERR_FILENO);
        }
    }
    ~stderr_redirect()
    {
        fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }

  private:
    int saved_ = -1;
};

// Sends standard error to a file for the lifetime of the object; text() reads it back.
class stderr_capture : public stderr_redirect
{
  public:
    stderr_capture()
    {
        file_ = tmpfile();
        redirect(file_ != nullptr ? fileno(file_) : -1);
    }
    ~stderr_capture()
    {
        if (file_ != nullptr) {
            fclose(file_);
        }
    }
    stderr_capture(const stderr_capture &) = delete;
    stderr_capture &operator=(const stderr_capture &) = delete;

    std::string text()
    {
        fflush(stderr);
        std::string out;
        if (file_ == nullptr) {
            return out;
        }
        rewind(file_);
        char buf[4096];
        size_t n = 0;
        while ((n = fread(buf, 1, sizeof buf, file_)) > 0) {
            out.append(buf, n);
        }
        return out;
    }

  private:
    FILE *file_ = nullptr;
};

// Every conversion traces on standard error; the fixture keeps that out of the test output.
class encoding_test : public ::testing::Test
{
  protected:
    void use_variant(const char *value)
    {
        root.write_file("/var/config/api.conf",
                        std::string("other=1\nsevenbit-charset=") + value + "\n");
    }

    std::string to_7bit(const std::string &iso, int *result = nullptr)
    {
        std::vector<char> out(2 * iso.size() + 1, '\x7f');
        int n =
            convert_ISO_to_7bit(iso.data(), static_cast<int>(iso.size()), out.data(), out.size());
        if (result != nullptr) {
            *result = n;
        }
        if (n < 0) {
            return "<fail>";
        }
        EXPECT_EQ(out[static_cast<size_t>(n)], '\0');
        return std::string(out.data(), static_cast<size_t>(n));
    }

    // The input sits in a buffer of exactly its size, so a read past it is caught.
    std::string to_iso(const std::string &codes)
    {
        std::vector<char> in(codes.begin(), codes.end());
        std::vector<char> out(codes.size() + 1, '\x7f');
        convert_7bit_to_ISO(in.data(), static_cast<int>(in.size()), out.data());
        size_t len = strlen(out.data());
        EXPECT_LE(len, codes.size());
        return std::string(out.data(), len);
    }

    temp_root root;
    stderr_capture quiet;
};

std::string bytes(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values) {
        s.push_back(static_cast<char>(v));
    }
    return s;
}

std::string hex_of(const std::string &s)
{
    std::string out;
    char buf[4];
    for (unsigned char c : s) {
        snprintf(buf, sizeof buf, "%02x ", c);
        out += buf;
    }
    return out;
}

TEST_F(encoding_test, variant_is_chosen_by_the_exact_value)
{
    struct row {
        const char *file; // nullptr: no file
        bool is_3gpp;
    };
    const row rows[] = {
        {nullptr, false}, {"3gpp", true},    {"pccp437", false}, {"3GPP", false},
        {"3gpp ", false}, {"3gpp\r", false}, {"", false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.file != nullptr ? r.file : "<no file>");
        if (r.file != nullptr) {
            use_variant(r.file);
        } else {
            unlink(root.at("/var/config/api.conf").c_str());
        }
        EXPECT_EQ(to_7bit("@"), r.is_3gpp ? bytes({0x00}) : "@");
        EXPECT_EQ(to_iso(bytes({0x00})), r.is_3gpp ? "@" : " ");
    }
}

TEST_F(encoding_test, without_a_clock_the_variant_is_reread_on_every_call)
{
    use_variant("3gpp");
    EXPECT_EQ(to_7bit("$"), bytes({0x02}));
    use_variant("pccp437");
    EXPECT_EQ(to_7bit("$"), "$");
    use_variant("3gpp");
    EXPECT_EQ(to_iso(bytes({0x02})), "$");
}

// The daemon binds a clock, and the setting is then read at most once a second: a change
// of the file is taken up once its second has passed, a new root at once.
TEST_F(encoding_test, with_a_clock_the_setting_is_reread_once_a_second)
{
    static time_t now_s = 1000;
    struct clock_binding {
        clock_binding()
        {
            encoding_set_clock([](struct timeval *tv) { *tv = {now_s, 250000}; });
        }
        ~clock_binding()
        {
            encoding_set_clock(nullptr);
        }
    } binding;
    const std::string api_conf = root.at("/var/config/api.conf");

    use_variant("3gpp");
    EXPECT_EQ(to_7bit("@"), bytes({0x00}));
    use_variant("pccp437");
    EXPECT_EQ(to_7bit("@"), bytes({0x00})) << "read again within its second";
    EXPECT_EQ(to_iso(bytes({0x00})), "@");
    ++now_s;
    EXPECT_EQ(to_7bit("@"), "@");
    EXPECT_EQ(to_iso(bytes({0x00})), " ");

    use_variant("3gpp");
    now_s += 5;
    EXPECT_EQ(to_iso(bytes({0x00})), "@");
    unlink(api_conf.c_str());
    ++now_s;
    EXPECT_EQ(to_7bit("@"), "@") << "a removed file gives the plain variant";

    // Replaced whole under the same name, as an editor saves it.
    const std::string fresh = api_conf + ".new";
    FILE *f = fopen(fresh.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("sevenbit-charset=3gpp\n", f);
    fclose(f);
    ASSERT_EQ(rename(fresh.c_str(), api_conf.c_str()), 0);
    --now_s; // a clock set back counts as a new second too
    EXPECT_EQ(to_7bit("@"), bytes({0x00}));

    {
        temp_root other; // holds no api.conf
        EXPECT_EQ(to_7bit("@"), "@") << "a new root is read at once";
    }
    set_fixed_path_root(root.path().c_str());
    EXPECT_EQ(to_7bit("@"), bytes({0x00}));
}

struct iso_case {
    const char *variant;
    std::string iso;
    std::string codes;
};

TEST_F(encoding_test, iso_to_7bit_table)
{
    const iso_case cases[] = {
        {"3gpp", "", ""},
        {"pccp437", "", ""},
        {"3gpp", bytes({0x61, 0x40, 0x62}), bytes({0x61, 0x00, 0x62})},
        {"3gpp", "[x]", bytes({0x1B, 0x3C, 0x78, 0x1B, 0x3E})},
        {"pccp437", "[x]", "[x]"},
        {"3gpp", bytes({0xE9, 0xA2}), bytes({0x05, 0x20})},
        {"pccp437", bytes({'G', 'r', 0xFC, 0xDF, 'e', '\t', 'A'}), "Gr  e A"},
        {"pccp437", "a\nb\rc", "a\nb\rc"},
        {"3gpp", "a\nb\rc", "a\nb\rc"},
        {"pccp437", bytes({0x7E, 0x7F, 0x00, 0x1B, 0x80, 0xFF}),
         bytes({0x7E, 0x20, 0x20, 0x20, 0x20, 0x20})},
        // Where the 3GPP variant departs from the plain inverse of the standard.
        {"3gpp", "`", "'"},
        {"3gpp", bytes({0xE7}), bytes({0x09})},
        {"3gpp", bytes({0xC7}), bytes({0x09})},
        {"3gpp", bytes({0xA6}), bytes({0x1B, 0x40})},
        {"3gpp", "\t\f", "  "},
        // Characters of the default table and of the extension table.
        {"3gpp", bytes({0x24, 0x5F, 0xA1, 0xBF, 0xE4, 0xA4, 0xA3}),
         bytes({0x02, 0x11, 0x40, 0x60, 0x7B, 0x24, 0x01})},
        {"3gpp", "\\^{|}~",
         bytes({0x1B, 0x2F, 0x1B, 0x14, 0x1B, 0x28, 0x1B, 0x40, 0x1B, 0x29, 0x1B, 0x3D})},
        // Letters and signs the default alphabet lacks.
        {"3gpp", bytes({0xA2, 0xB1, 0xB0, 0xC0, 0xC8, 0xE1, 0xF3, 0xFF, 0x7F, 0x80, 0xA0}),
         std::string(11, ' ')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.variant) + " " + hex_of(c.iso));
        use_variant(c.variant);
        int n = 0;
        EXPECT_EQ(hex_of(to_7bit(c.iso, &n)), hex_of(c.codes));
        EXPECT_EQ(n, static_cast<int>(c.codes.size()));
    }
}

TEST_F(encoding_test, iso_to_7bit_writes_only_the_terminator_for_empty_or_negative_length)
{
    use_variant("3gpp");
    for (int len : {0, -3}) {
        char out[4] = {'x', 'x', 'x', 'x'};
        EXPECT_EQ(convert_ISO_to_7bit("abc", len, out, sizeof out), 0);
        EXPECT_EQ(out[0], '\0');
        EXPECT_EQ(out[1], 'x');
    }
}

// For every output size: success exactly when the codes and the terminator fit, and never a
// byte written at or past the size.
TEST_F(encoding_test, iso_to_7bit_respects_every_output_size)
{
    struct row {
        const char *variant;
        std::string iso;
        int codes;
    };
    const row rows[] = {
        {"pccp437", "hello", 5},
        {"3gpp", "ab[", 4}, // an escaped character last needs three free bytes
        {"3gpp", "[a]", 5},
    };
    for (const auto &r : rows) {
        use_variant(r.variant);
        for (int size = 0; size <= r.codes + 2; ++size) {
            SCOPED_TRACE(r.iso + " size " + std::to_string(size));
            std::vector<char> out(static_cast<size_t>(r.codes) + 4, '#');
            int n = convert_ISO_to_7bit(r.iso.data(), static_cast<int>(r.iso.size()), out.data(),
                                        static_cast<size_t>(size));
            EXPECT_EQ(n, size >= r.codes + 1 ? r.codes : -1);
            for (size_t i = static_cast<size_t>(size); i < out.size(); ++i) {
                EXPECT_EQ(out[i], '#') << "byte " << i;
            }
        }
    }
}

// Standard error on the slave side of a pseudo-terminal while the object lives; text()
// drains what reached the master.
class stderr_on_terminal : public stderr_redirect
{
  public:
    stderr_on_terminal()
    {
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) == 0) {
            struct termios raw {
            };
            tcgetattr(slave_, &raw);
            cfmakeraw(&raw);
            tcsetattr(slave_, TCSANOW, &raw);
            fcntl(master_, F_SETFL, O_NONBLOCK);
        }
        redirect(slave_);
    }
    ~stderr_on_terminal()
    {
        if (master_ >= 0) {
            close(master_);
            close(slave_);
        }
    }
    stderr_on_terminal(const stderr_on_terminal &) = delete;
    stderr_on_terminal &operator=(const stderr_on_terminal &) = delete;

    std::string text()
    {
        fflush(stderr);
        std::string out;
        char buf[4096];
        ssize_t n = 0;
        while (master_ >= 0 && (n = read(master_, buf, sizeof buf)) > 0) {
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }

  private:
    int master_ = -1;
    int slave_ = -1;
};

// The conversions and the character replacer trace only when asked: at log level 5, or on a
// terminal. A burst of texts under a service manager must not flood its journal.
TEST_F(encoding_test, traces_only_at_level_5_or_on_a_terminal)
{
    use_variant("3gpp");
    const std::string lines[] = {
        "convert_ISO_to_7bit: converting ISO to 7 bit. sms text: [a[], iso size: 2, 7 bit buffer "
        "size: 8\n",
        "convert_ISO_to_7bit: Escaped special character iso[1]:[5b] to 1B + pcc[2]:[3c]\n",
        "convert_ISO_to_7bit: Error! 7 bit buffer overflow. pcc_pos: 2, 7 bit buffer size: 2\n",
        "convert_7bit_to_ISO: Escaped pcc[1]: 1b 28 to ISO: 7b\n",
        "debug: common-quillpost/parsing.cc: entering lame_imitation_tr(str:[a+b], oldc:[+], "
        "newc:[ ]\n",
        "debug: common-quillpost/parsing.cc: exiting  lame_imitation_tr(str:[a b], oldc:[+], "
        "newc:[ ]\n",
    };
    struct row {
        int level;
        bool terminal;
        bool traced;
    };
    const row rows[] = {
        {3, false, false}, {4, false, false}, {0, false, false}, {5, false, true}, {3, true, true},
    };
    const int saved_level = quillpost().configured_log_level;
    for (const auto &r : rows) {
        SCOPED_TRACE("level " + std::to_string(r.level) + (r.terminal ? ", terminal" : ", pipe"));
        quillpost().configured_log_level = r.level;
        std::string t;
        auto convert_all = [] {
            // Not terminated: the trace shows only the given length.
            const char text[] = {'a', '[', 'Z'};
            char out[8];
            EXPECT_EQ(convert_ISO_to_7bit(text, 2, out, sizeof out), 3);
            char small[2];
            EXPECT_EQ(convert_ISO_to_7bit("ab", 2, small, sizeof small), -1);
            char iso[3];
            convert_7bit_to_ISO("\x1b\x28", 2, iso);
            EXPECT_STREQ(iso, "{");
            char plus[] = "a+b";
            EXPECT_STREQ(lame_imitation_tr(plus, '+', ' '), "a b");
        };
        if (r.terminal) {
            stderr_on_terminal err;
            convert_all();
            t = err.text();
        } else {
            stderr_capture err;
            convert_all();
            t = err.text();
        }
        for (const auto &line : lines) {
            EXPECT_EQ(t.find(line) != std::string::npos, r.traced) << line << "in:\n" << t;
        }
        if (!r.traced) {
            EXPECT_EQ(t, "");
        }
    }
    quillpost().configured_log_level = saved_level;
}

struct codes_case {
    const char *variant;
    std::string codes;
    std::string iso;
};

TEST_F(encoding_test, seven_bit_to_iso_table)
{
    const codes_case cases[] = {
        {"3gpp", bytes({0x1B, 0x65}), "e"},
        {"3gpp", bytes({0x1B, 0x0A}), "\n"},
        {"3gpp", bytes({0x1B, 0x28}), "{"},
        {"3gpp", bytes({0x1B, 0x40, 0x1B, 0x3C}), "|["},
        {"3gpp", bytes({0x10}), " "},
        {"3gpp", bytes({0x24}), bytes({0xA4})},
        {"3gpp", bytes({0x02}), "$"},
        {"3gpp", bytes({0x00, 0x7F, 0x60, 0x1E}), bytes({0x40, 0xE0, 0xBF, 0xDF})},
        {"3gpp", bytes({0x1B}), " "}, // a lone escape
        {"pccp437", bytes({0x41, 0x0A, 0x1B, 0x7F, 0x00, 0x09}), "A\n    "},
        // A trailing escape and codes of 128 and above give spaces in both variants.
        {"3gpp", bytes({'a', 0x1B}), "a "},
        {"3gpp", bytes({0x80, 0xC1, 0xFF}), "   "},
        {"3gpp", bytes({0x1B, 0xC1, 'b'}), " b"},
        {"pccp437", bytes({0x80, 'b', 0xE9}), " b "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.variant) + " " + hex_of(c.codes));
        use_variant(c.variant);
        EXPECT_EQ(hex_of(to_iso(c.codes)), hex_of(c.iso));
    }
}

// Each ISO 8859-1 byte through both conversions: back to itself unless the alphabet lacks
// it (a space) or the 3GPP variant maps it to a neighbour on purpose.
TEST_F(encoding_test, iso_round_trip_through_each_variant)
{
    for (const char *variant : {"3gpp", "pccp437"}) {
        use_variant(variant);
        for (int b = 1; b < 256; ++b) {
            SCOPED_TRACE(std::string(variant) + " byte " + std::to_string(b));
            std::string codes = to_7bit(bytes({b}));
            std::string back = to_iso(codes);
            int expected = back.empty() ? -1 : static_cast<unsigned char>(back[0]);
            if (expected == ' ' ||
                (strcmp(variant, "3gpp") == 0 && (b == 0x60 || b == 0xE7 || b == 0xA6))) {
                continue;
            }
            EXPECT_EQ(expected, b);
        }
    }
    use_variant("3gpp");
    EXPECT_EQ(to_iso(to_7bit("`")), "'");
    EXPECT_EQ(to_iso(to_7bit(bytes({0xE7}))), bytes({0xC7}));
    EXPECT_EQ(to_iso(to_7bit(bytes({0xA6}))), "|");
}

// The 3GPP variant against an independent coder. The bytes and codes where this system
// departs from the standard on purpose are listed; everything else must agree.
TEST_F(encoding_test, gsm_alphabet_matches_an_independent_coder)
{
    use_variant("3gpp");
    const std::set<int> standard_extension = {0x0A, 0x14, 0x28, 0x29, 0x2F,
                                              0x3C, 0x3D, 0x3E, 0x40, 0x65};
    // Which ISO 8859-1 characters the alphabet holds, and their codes, by the reference.
    std::map<int, std::string> in_alphabet;
    for (int code = 0; code < 128; ++code) {
        for (bool escaped : {false, true}) {
            if ((!escaped && code == 0x1B) || (escaped && standard_extension.count(code) == 0)) {
                continue;
            }
            std::string in = escaped ? bytes({0x1B, code}) : bytes({code});
            unsigned char theirs[16] = {};
            DecodeDefault(theirs, reinterpret_cast<const unsigned char *>(in.data()), in.size(),
                          TRUE, nullptr);
            int unicode = theirs[0] << 8 | theirs[1];
            if (unicode <= 0xFF && in_alphabet.count(unicode) == 0) {
                in_alphabet[unicode] = in;
            }
        }
    }
    // ISO bytes this system does not send as the standard would: the grave accent, c cedilla
    // and the broken bar get neighbours; the form feed is never produced.
    const std::set<int> encode_departures = {0x60, 0xE7, 0xA6, 0x0C};
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE("ISO byte " + std::to_string(b));
        std::string ours = to_7bit(bytes({b}));
        if (encode_departures.count(b) != 0) {
            EXPECT_EQ(in_alphabet.count(b) != 0, b == 0x0C);
            EXPECT_NE(ours, in_alphabet.count(b) != 0 ? in_alphabet[b] : " ");
            continue;
        }
        bool is_control = b < 0x20 && b != 0x0A && b != 0x0D;
        if (in_alphabet.count(b) == 0 || is_control) {
            // The reference transliterates what the alphabet lacks; this system sends a space.
            EXPECT_EQ(ours, " ");
            continue;
        }
        EXPECT_EQ(hex_of(ours), hex_of(in_alphabet[b]));
        unsigned char ucs2[4] = {0x00, static_cast<unsigned char>(b), 0x00, 0x00};
        unsigned char theirs[16] = {};
        size_t len = 1;
        EncodeDefault(theirs, ucs2, &len, TRUE, nullptr);
        EXPECT_EQ(hex_of(ours), hex_of(std::string(reinterpret_cast<char *>(theirs), len)));
    }
    EXPECT_GT(in_alphabet.size(), 100u);

    // Decoding: the Greek capitals and the euro sign, which ISO 8859-1 lacks, and the
    // extension's form feed are the departures.
    const std::set<int> greek = {0x10, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A};
    for (int code = 0; code < 128; ++code) {
        for (bool escaped : {false, true}) {
            if (!escaped && code == 0x1B) {
                continue;
            }
            SCOPED_TRACE(std::string(escaped ? "1b " : "") + std::to_string(code));
            std::string in = escaped ? bytes({0x1B, code}) : bytes({code});
            unsigned char theirs[16] = {};
            DecodeDefault(theirs, reinterpret_cast<const unsigned char *>(in.data()), in.size(),
                          TRUE, nullptr);
            int unicode = theirs[0] << 8 | theirs[1];
            std::string ours = to_iso(in);
            ASSERT_EQ(ours.size(), 1u);
            int iso = static_cast<unsigned char>(ours[0]);
            if (escaped && standard_extension.count(code) == 0) {
                // The standard reads an escape before an undefined code as the default
                // table's character; the reference coder does not, so compare with it.
                unsigned char plain[16] = {};
                const unsigned char lone = static_cast<unsigned char>(code);
                DecodeDefault(plain, &lone, 1, TRUE, nullptr);
                unicode = plain[0] << 8 | plain[1];
            }
            if (escaped && code == 0x65) {
                EXPECT_EQ(unicode, 0x20AC);
                EXPECT_EQ(iso, 'e');
            } else if (escaped && code == 0x0A) {
                EXPECT_EQ(unicode, 0x0C);
                EXPECT_EQ(iso, '\n');
            } else if (unicode > 0xFF || (escaped && code == 0x1B)) {
                EXPECT_TRUE(greek.count(code) != 0 || code == 0x1B) << "unicode " << unicode;
                EXPECT_EQ(iso, ' ');
            } else {
                EXPECT_EQ(iso, unicode);
            }
        }
    }
}

TEST(hex_digit_value, every_character)
{
    for (int c = 0; c < 256; ++c) {
        int expected = 0;
        bool is_digit = true;
        if (c >= '0' && c <= '9') {
            expected = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            expected = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            expected = c - 'A' + 10;
        } else {
            is_digit = false;
        }
        EXPECT_EQ(hex_digit_value(static_cast<char>(c)), expected) << c;
        EXPECT_EQ(hex_is_digit(static_cast<char>(c)), is_digit) << c;
    }
}

TEST(hex_pair_to_byte, table)
{
    struct row {
        const char *text;
        int value;
    };
    const row rows[] = {{"4g", 64}, {"a", 0}, {"", 0}, {"FF", 255}, {"0a9", 10}, {"e8", 232}};
    for (const auto &r : rows) {
        EXPECT_EQ(hex_pair_to_byte(r.text), r.value) << r.text;
    }
}

TEST(hex_to_number, table)
{
    struct row {
        const char *text;
        uint32_t value;
    };
    const row rows[] = {
        {"1A2", 418u}, {"7f\r\n", 127u},          {"zz", 0u},
        {"", 0u},      {"ffffffff", 0xFFFFFFFFu}, {"123456789", 0x23456789u},
        {"0x10", 0u},  {"c8g1", 0xC8u},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(hex_to_number(r.text), r.value) << r.text;
    }
}

TEST(hex_to_bytes, table)
{
    struct row {
        const char *hex;
        int hex_len;
        size_t out_size;
        int result;
        std::string bytes;
    };
    const row rows[] = {
        {"48656c6c6f", 10, 6, 5, "Hello"},
        {"48656", 5, 3, 2, "He"}, // the fifth character is ignored
        {"4865", 4, 2, -1, ""},   // no room for the terminator
        {"4", 1, 8, -1, ""},      // not one whole byte
        {"4865", 6, 8, -1, ""},   // shorter than the count given
        {"00ff", 4, 3, 2, std::string("\0\xff", 2)},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.hex);
        char out[16];
        memset(out, '#', sizeof out);
        int n = hex_to_bytes(r.hex, r.hex_len, out, r.out_size);
        EXPECT_EQ(n, r.result);
        if (n > 0) {
            EXPECT_EQ(std::string(out, static_cast<size_t>(n)), r.bytes);
            EXPECT_EQ(out[n], '\0');
        }
        for (size_t i = r.out_size; i < sizeof out; ++i) {
            EXPECT_EQ(out[i], '#');
        }
    }
}

TEST(bytes_to_hex, table)
{
    char out[8];
    EXPECT_EQ(bytes_to_hex("\x00\xab", 2, out, 5), 0);
    EXPECT_STREQ(out, "00ab");
    memset(out, '#', sizeof out);
    EXPECT_EQ(bytes_to_hex("\x00\xab", 2, out, 4), -1);
    EXPECT_EQ(out[0], '#');
    EXPECT_EQ(bytes_to_hex("", 0, out, 1), 0);
    EXPECT_STREQ(out, "");
}

struct septet_case {
    std::string codes;
    int fill;
    const char *hex;
};

TEST(pack_septets_to_hex, worked_examples)
{
    const septet_case cases[] = {
        {"hellohello", 0, "e8329bfd4697d9ec37"}, {"AB", 1, "8242"}, {"hi", 1, "d069"},
        {"(2of3)hi", 0, "28d9db3c4ba1d3"},       {"A", 6, "4010"},  {"Hello", 0, "c8329bfd06"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.codes);
        char out[64];
        ASSERT_EQ(pack_septets_to_hex(c.codes.data(), static_cast<int>(c.codes.size()), c.fill, out,
                                      sizeof out),
                  0);
        EXPECT_STREQ(out, c.hex);
        char back[64];
        EXPECT_EQ(unpack_septets_from_hex(c.hex, static_cast<int>(c.codes.size()), c.fill, back,
                                          sizeof back),
                  static_cast<int>(c.codes.size()));
        EXPECT_EQ(std::string(back), c.codes);
    }
}

TEST(pack_septets_to_hex, count_zero_packs_the_string)
{
    char out[32];
    ASSERT_EQ(pack_septets_to_hex("hellohello", 0, 0, out, sizeof out), 0);
    EXPECT_STREQ(out, "e8329bfd4697d9ec37");
}

TEST(pack_septets_to_hex, refuses_small_output_and_bad_fill)
{
    char out[32];
    memset(out, '#', sizeof out);
    EXPECT_EQ(pack_septets_to_hex("abc", 3, 0, out, 6), -1);
    EXPECT_EQ(pack_septets_to_hex("abc", 3, 7, out, sizeof out), -1);
    EXPECT_EQ(pack_septets_to_hex("abc", 3, -1, out, sizeof out), -1);
    EXPECT_EQ(out[0], '#');
    EXPECT_EQ(pack_septets_to_hex("abc", 3, 0, out, 7), 0);
    EXPECT_STREQ(out, "61f118");
}

// Fewer codes than fill bits take one octet more than 2n + 1 allows for.
TEST(pack_septets_to_hex, fill_bits_beyond_the_codes_need_their_own_octet)
{
    char out[8];
    memset(out, '#', sizeof out);
    EXPECT_EQ(pack_septets_to_hex("A", 1, 2, out, 3), -1);
    EXPECT_EQ(out[0], '#');
    EXPECT_EQ(pack_septets_to_hex("A", 1, 2, out, 5), 0);
    EXPECT_STREQ(out, "0401");
    char back[2];
    EXPECT_EQ(unpack_septets_from_hex(out, 1, 2, back, sizeof back), 1);
    EXPECT_EQ(back[0], 'A');
}

TEST(unpack_septets_from_hex, table)
{
    struct row {
        const char *hex;
        int count;
        int fill;
        size_t out_size;
        int result;
        const char *codes; // what the output holds afterwards
    };
    const row rows[] = {
        {"e8329bfd4697d9ec37", 10, 0, 11, 10, "hellohello"},
        {"e8329bfd4697d9ec37", 12, 0, 13, -1, "hellohello"}, // the codes so far stay
        {"e8329bfd4697d9ec37", 10, 0, 10, -1, "####"},       // no room: untouched
        {"e8329bfd4697d9ec37", 0, 0, 11, -1, "####"},
        {"e8329bfd4697d9ec37", 1, 7, 11, -1, "####"},
        {"41c", 2, 0, 3, 2, "A"}, // a lone digit reads as 0
        {"41", 2, 0, 3, -1, "A"},
        {"", 1, 0, 2, -1, ""},
        {"8242", 2, 1, 3, 2, "AB"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.hex) + " count " + std::to_string(r.count));
        char out[32];
        memset(out, '#', sizeof out);
        out[4] = '\0';
        EXPECT_EQ(unpack_septets_from_hex(r.hex, r.count, r.fill, out, r.out_size), r.result);
        EXPECT_STREQ(out, r.codes);
    }
}

// Every count a PDU can carry and every fill a header can leave: packing and unpacking are
// inverse, the output has exactly the digits the bits need, and an independent packer
// produces the same octets.
TEST(septets, round_trip_and_cross_check_for_every_count_and_fill)
{
    std::mt19937 rng(1234);
    std::uniform_int_distribution<int> code(0, 127);
    for (int count = 1; count <= 160; ++count) {
        std::vector<char> codes(static_cast<size_t>(count));
        for (auto &c : codes) {
            c = static_cast<char>(code(rng));
        }
        for (int fill = 0; fill <= 6; ++fill) {
            SCOPED_TRACE("count " + std::to_string(count) + " fill " + std::to_string(fill));
            size_t octets = (static_cast<size_t>(fill) + 7 * static_cast<size_t>(count) + 7) / 8;
            size_t need = std::max(2 * static_cast<size_t>(count), 2 * octets) + 1;
            std::vector<char> hex(need);
            ASSERT_EQ(pack_septets_to_hex(codes.data(), count, fill, hex.data(), need - 1), -1);
            ASSERT_EQ(pack_septets_to_hex(codes.data(), count, fill, hex.data(), need), 0);
            ASSERT_EQ(strlen(hex.data()), 2 * octets);

            uint8_t reference[200] = {};
            int ref_octets =
                gsm_septet_pack(reference, reinterpret_cast<const uint8_t *>(codes.data()),
                                static_cast<size_t>(count), static_cast<uint8_t>(fill));
            ASSERT_EQ(static_cast<size_t>(ref_octets), octets);
            for (size_t i = 0; i < octets; ++i) {
                ASSERT_EQ(hex_pair_to_byte(hex.data() + 2 * i), reference[i]) << "octet " << i;
            }

            std::vector<char> back(static_cast<size_t>(count) + 1);
            ASSERT_EQ(unpack_septets_from_hex(hex.data(), count, fill, back.data(), back.size()),
                      count);
            ASSERT_EQ(memcmp(back.data(), codes.data(), static_cast<size_t>(count)), 0);
        }
    }
}

} // namespace
