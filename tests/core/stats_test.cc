#include "daemon/core/instance_lock.h"
#include "daemon/core/stats.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>

#include "common-quillpost/text.h"
#include "daemon/state/modem_state.h"
#include "tests/support/fixture.h"

namespace
{
using stats_test = modem_fixture;

TEST(tty_to_modem_index, table)
{
    struct index_case {
        const char *path;
        int index;
    };
    // Only the eight exact names have an index of their own. Anything else gives 0, the same as
    // the first modem: a later letter, a trailing space, a missing slash or an empty name.
    const index_case cases[] = {
        {"/dev/ttyMU1a", 0},
        {"/dev/ttyMU1b", 1},
        {"/dev/ttyMU1c", 2},
        {"/dev/ttyMU1d", 3},
        {"/dev/ttyMU1e", 4},
        {"/dev/ttyMU1f", 5},
        {"/dev/ttyMU1g", 6},
        {"/dev/ttyMU1h", 7},
        {"/dev/ttyS0", 0},
        {"/dev/ttyMU1i", 0},
        {"/dev/ttyMU1e ", 0},
        {"dev/ttyMU1e", 0},
        {"", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(tty_to_modem_index(c.path), c.index);
    }
}

TEST_F(stats_test, number_of_modems_from_model_file)
{
    struct model_case {
        const char *content; // nullptr: no file
        int modems;
        const char *model;
    };
    // The model's beginning decides, so "LM-H08Z-X" still means 8, but "LM-D04" without its Z
    // falls back to 1. The identifier keeps its line end, and only the first line of the file is
    // used.
    const model_case cases[] = {
        {"LM-D04Z\n", 4, "LM-D04Z\n"},
        {"LM-H08Z-X\n", 8, "LM-H08Z-X\n"},
        {"LM-A01Z\n", 1, "LM-A01Z\n"},
        {"XYZ\n", 1, "XYZ\n"},
        {"LM-D04\n", 1, "LM-D04\n"},
        {"", 1, ""},             // empty file: identifier stays empty
        {nullptr, 1, "LM-A01Z"}, // missing file: the one-modem model
        {"LM-H08Z\nLM-D04Z\n", 8, "LM-H08Z\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content != nullptr ? c.content : "<no file>");
        if (c.content != nullptr) {
            root.write_file("/var/run/model-no", c.content);
        } else {
            std::remove(root.at("/var/run/model-no").c_str());
        }
        EXPECT_EQ(get_number_of_modems(), c.modems);
        char model[64] = {};
        EXPECT_EQ(detect_model_no(model, sizeof model), model);
        EXPECT_STREQ(model, c.model);
    }
}

TEST_F(stats_test, detect_model_no_bounds)
{
    root.write_file("/var/run/model-no", std::string(100, 'M') + "\n");
    char model[80];
    memset(model, '#', sizeof model);
    EXPECT_EQ(detect_model_no(model, sizeof model), model);
    // The buffer would hold 79 characters, so the limit of 63 comes from the read and not from the
    // caller's size.
    EXPECT_EQ(std::string(model), std::string(63, 'M')) << "first line read as 63 characters";

    memset(model, '#', sizeof model);
    EXPECT_EQ(detect_model_no(model, 4), model);
    EXPECT_STREQ(model, "MMM");
    // With a size of 4 there is room for three characters and the terminator; the byte after them
    // must be untouched.
    EXPECT_EQ(model[4], '#');

    EXPECT_EQ(detect_model_no(nullptr, 10), nullptr);
    EXPECT_EQ(detect_model_no(model, 0), nullptr);
    EXPECT_EQ(detect_model_no(model, -1), nullptr);

    std::remove(root.at("/var/run/model-no").c_str());
    memset(model, '#', sizeof model);
    EXPECT_EQ(detect_model_no(model, 4), model);
    // The built-in model name for a missing file is cut to the caller's size in the same way.
    EXPECT_STREQ(model, "LM-");
}

class pid_file_test : public modem_fixture
{
  protected:
    static constexpr size_t file_size = pid_record_size * pid_slot_count;
    void SetUp() override
    {
        // The filler is neither zero nor text, so a zero written by the code can be told from a
        // byte it left alone.
        root.write_file("/var/run/bolm_pid_file", std::string(file_size, '\xee'));
    }
    std::string content() const
    {
        return root.read_file("/var/run/bolm_pid_file");
    }
};

TEST_F(pid_file_test, record_lands_in_the_slot_of_the_tty_letter)
{
    copy_text(modem_state.global_ttySX, "/dev/ttyMU1e");
    write_pid_file("/dev/ttyMU1e");
    std::string c = content();
    ASSERT_EQ(c.size(), file_size);
    for (size_t i = 0; i < file_size; ++i) {
        // A slot is 20 bytes and the letter e has index 4, so its record occupies bytes 80 to 99.
        if (i < 80 || i >= 100) {
            ASSERT_EQ(c[i], '\xee') << "byte " << i << " of another slot changed";
        }
    }
    std::string record = c.substr(80, 20);
    // A record is 16 bytes of zero-padded path, 2 bytes of process id and 2 zero bytes. The
    // lengths are explicit because the strings contain zeros.
    EXPECT_EQ(record.substr(0, 16), std::string("/dev/ttyMU1e\0\0\0\0", 16));
    uint16_t pid16 = 0;
    memcpy(&pid16, record.data() + 16, 2);
    // Only the low 16 bits are stored: process id 70000 would appear as 4464. The log shows the
    // shortened number too.
    EXPECT_EQ(pid16, static_cast<uint16_t>(getpid() & 0xffff));
    EXPECT_EQ(record.substr(18, 2), std::string("\0\0", 2));
    EXPECT_TRUE(logs.contains("device name:[/dev/ttyMU1e]")) << logs.dump();
    EXPECT_TRUE(logs.contains("bolm pid:" + std::to_string(pid16))) << logs.dump();
}

TEST_F(pid_file_test, paths_without_a_slot_write_nothing)
{
    // Unlike tty_to_modem_index, which answers 0 for unknown names, the pid file must not fall
    // back to the first slot, as that would overwrite another modem's record.
    for (const char *path : {"/dev/ttyS0", "/dev/ttyMU1i", "/dev/ttyMU1A", "/dev/tty", ""}) {
        SCOPED_TRACE(path);
        write_pid_file(path);
        EXPECT_EQ(content(), std::string(file_size, '\xee'));
    }
}

TEST_F(pid_file_test, long_path_is_cut_to_15_characters)
{
    write_pid_file("/dev/ttyMU1b-and-more");
    // The letter b is still recognised in the longer path and selects slot 1, bytes 20 to 39.
    std::string record = content().substr(20, 20);
    EXPECT_EQ(record.substr(0, 16), std::string("/dev/ttyMU1b-an\0", 16));
}

TEST_F(stats_test, missing_pid_file_is_not_created)
{
    write_pid_file("/dev/ttyMU1a");
    EXPECT_FALSE(root.exists("/var/run/bolm_pid_file"));
}

TEST_F(stats_test, statistics_file_lines)
{
    modem_state.modem_index = 2;
    copy_text(modem_state.sigVal, "-71");
    modem_state.smsCount = 12;
    modem_state.send_rate = 3;
    modem_state.recv_rate = 1;
    copy_text(modem_state.sim_status, "Enabled");
    const char *expected =
        "sigVal=-71\nsmsCount=12\nsend_rate=3\nrecv_rate=1\nsim_status=Enabled\n";
    // The argument 0 does not choose the file: modem_index is 2, and the file written is that of
    // modem 2.
    write_stats_file(0);
    EXPECT_EQ(root.read_file("/var/run/sms_stats_modem2"), expected);

    // The signal-safe writer produces the same file, truncating a longer old one.
    root.write_file("/var/run/sms_stats_modem2", std::string(500, 'z'));
    // Has to come before write_stats_file_prepared, which takes no path and relies on the one
    // stored here.
    ASSERT_EQ(stats_prepare_path(), 0);
    write_stats_file_prepared();
    EXPECT_EQ(root.read_file("/var/run/sms_stats_modem2"), expected);

    // Written as a subtraction because 2147483648 does not fit in an int. The smallest int is the
    // edge case for number formatting, as its negation overflows.
    modem_state.smsCount = -2147483647 - 1;
    write_stats_file_prepared();
    EXPECT_NE(root.read_file("/var/run/sms_stats_modem2").find("smsCount=-2147483648\n"),
              std::string::npos);
}

TEST_F(stats_test, statistics_file_that_cannot_be_written_is_logged_with_its_reason)
{
    // A directory in the file's place: the replacement cannot go there.
    ASSERT_EQ(mkdir(root.at("/var/run/sms_stats_modem0").c_str(), 0755), 0);
    write_stats_file(0);
    EXPECT_TRUE(logs.contains("statistics file /var/run/sms_stats_modem0 not written (rename "
                              "failed: Is a directory)"))
        << logs.dump();
    // The crash path logs nothing (no log call is safe there).
    logs.clear();
    ASSERT_EQ(stats_prepare_path(), 0);
    write_stats_file_prepared();
    EXPECT_EQ(logs.records().size(), 0u);
    EXPECT_EQ(rmdir(root.at("/var/run/sms_stats_modem0").c_str()), 0) << "nothing left in it";
}

// A write that fails half-way (here a file-size limit, on a board a full /var/run) leaves the
// last file whole, for the plain and the crash-path writer alike, and nothing beside it.
TEST_F(stats_test, failed_statistics_write_leaves_the_last_file_as_it_was)
{
    const std::string last =
        "sigVal=-60\nsmsCount=5\nsend_rate=0\nrecv_rate=0\nsim_status=Enabled\n";
    copy_text(modem_state.sigVal, "-71");
    ASSERT_EQ(stats_prepare_path(), 0);
    for (int crash_path = 0; crash_path < 2; ++crash_path) {
        SCOPED_TRACE(crash_path == 1 ? "crash path" : "plain");
        root.write_file("/var/run/sms_stats_modem0", last);
        logs.clear();
        struct rlimit old {
        };
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        struct rlimit small = old;
        small.rlim_cur = 10;
        sighandler_t was = signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        if (crash_path == 1) {
            write_stats_file_prepared();
        } else {
            write_stats_file(0);
        }
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
        signal(SIGXFSZ, was);
        EXPECT_EQ(root.read_file("/var/run/sms_stats_modem0"), last);
        if (crash_path == 0) {
            EXPECT_TRUE(logs.contains("not written (write failed: File too large); the last "
                                      "one stays"))
                << logs.dump();
        }
        int entries = 0;
        for (const auto &e : std::filesystem::directory_iterator(root.at("/var/run"))) {
            entries += e.path().filename().string().find("sms_stats") != std::string::npos;
        }
        EXPECT_EQ(entries, 1) << "a temporary file was left";
    }
}

// In a /var/run that others may write to, a link in the place of a file the daemon writes
// must not carry the write to the link's target.
TEST_F(stats_test, links_in_the_place_of_run_files_are_not_followed)
{
    const std::string secret = "root only\n";
    std::string target = root.at("/var/config/secret");
    root.write_file("/var/config/secret", secret);
    ASSERT_EQ(symlink(target.c_str(), root.at("/var/run/sms_stats_modem0").c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), root.at("/var/run/bolm_pid_file").c_str()), 0);
    ASSERT_EQ(stats_prepare_path(), 0);
    write_stats_file(0);
    write_stats_file_prepared();
    write_pid_file("/dev/ttyMU1a");
    EXPECT_EQ(root.read_file("/var/config/secret"), secret);
    struct stat st {
    };
    ASSERT_EQ(lstat(root.at("/var/run/sms_stats_modem0").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link is replaced by the statistics file";
    EXPECT_TRUE(logs.contains("pid file /var/run/bolm_pid_file not written: a symbolic link"))
        << logs.dump();

    // Nor is a link read back at the next start: its target's values would be published.
    root.write_file("/var/config/secret", "sigVal=hidden\nsmsCount=77\n");
    ASSERT_EQ(unlink(root.at("/var/run/sms_stats_modem0").c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), root.at("/var/run/sms_stats_modem0").c_str()), 0);
    copy_text(modem_state.sigVal, "0");
    modem_state.smsCount = 0;
    read_stats_file(0);
    EXPECT_STREQ(modem_state.sigVal, "0");
    EXPECT_EQ(modem_state.smsCount, 0);
    EXPECT_TRUE(logs.contains("statistics file /var/run/sms_stats_modem0 not read: a symbolic "
                              "link, not followed"))
        << logs.dump();
}

TEST_F(stats_test, pid_file_with_a_second_name_is_not_written)
{
    const std::string other(pid_record_size * pid_slot_count, '\xee');
    root.write_file("/var/config/other", other);
    ASSERT_EQ(link(root.at("/var/config/other").c_str(), root.at("/var/run/bolm_pid_file").c_str()),
              0);
    write_pid_file("/dev/ttyMU1a");
    EXPECT_EQ(root.read_file("/var/config/other"), other);
    EXPECT_TRUE(logs.contains("pid file /var/run/bolm_pid_file not written: owned by another user "
                              "or linked under a second name"))
        << logs.dump();
}

TEST_F(stats_test, lock_files_refuse_links_and_other_users_files)
{
    const std::string secret = "root only\n";
    root.write_file("/var/config/secret", secret);
    ASSERT_EQ(symlink(root.at("/var/config/secret").c_str(),
                      root.at("/var/run/bolm-modem3.lock").c_str()),
              0);
    pid_t holder = 0;
    EXPECT_EQ(instance_lock_take(3, "/dev/ttyMU1d", &holder), INSTANCE_LOCK_UNAVAILABLE);
    EXPECT_EQ(root.read_file("/var/config/secret"), secret);
    EXPECT_TRUE(logs.contains("cannot open the lock file /var/run/bolm-modem3.lock: a symbolic "
                              "link, not followed"))
        << logs.dump();
    if (geteuid() == 0) {
        root.write_file("/var/run/bolm-modem4.lock", "planted\n");
        ASSERT_EQ(chown(root.at("/var/run/bolm-modem4.lock").c_str(), 65534, 65534), 0);
        EXPECT_EQ(instance_lock_take(4, "/dev/ttyMU1e", &holder), INSTANCE_LOCK_UNAVAILABLE);
        EXPECT_EQ(root.read_file("/var/run/bolm-modem4.lock"), "planted\n");
    }
    EXPECT_EQ(instance_lock_take(5, "/dev/ttyMU1f", &holder), 0);
    EXPECT_EQ(root.read_file("/var/run/bolm-modem5.lock"), std::to_string(getpid()) + "\n");
}

TEST_F(stats_test, read_stats_restores_fields)
{
    root.write_file("/var/run/sms_stats_modem3", "sigVal=-71\nsmsCount=12\nsend_rate=3\n"
                                                 "recv_rate=1\nsim_status=Disabled - No SIM\n");
    copy_text(modem_state.sim_status, "Enabled");
    // Here the argument does choose the file: modem_index has not been set to 3.
    read_stats_file(3);
    EXPECT_STREQ(modem_state.sigVal, "-71");
    EXPECT_EQ(modem_state.smsCount, 12);
    EXPECT_EQ(modem_state.send_rate, 3);
    EXPECT_EQ(modem_state.recv_rate, 1);
    EXPECT_STREQ(modem_state.sim_status, "Disabled - No SIM");
}

TEST_F(stats_test, read_stats_leaves_missing_keys_alone)
{
    root.write_file("/var/run/sms_stats_modem0",
                    "smsCount=7\nsim_status=" + std::string(40, 'S') + "\n");
    read_stats_file(0);
    EXPECT_STREQ(modem_state.sigVal, "0");
    EXPECT_EQ(modem_state.smsCount, 7);
    EXPECT_EQ(modem_state.send_rate, 0);
    EXPECT_EQ(modem_state.recv_rate, 0);
    // Forty characters are cut to the 29 that fit beside the terminator.
    EXPECT_EQ(std::string(modem_state.sim_status), std::string(29, 'S'));

    // Back to the defaults, so the values below show that a missing file changes nothing.
    reset_modem_state();
    read_stats_file(5); // no file
    EXPECT_STREQ(modem_state.sim_status, "Disabled - No SIM");
    EXPECT_EQ(modem_state.smsCount, 0);
}

TEST_F(stats_test, statistics_survive_a_restart)
{
    modem_state.modem_index = 1;
    copy_text(modem_state.sigVal, "17");
    modem_state.smsCount = 40;
    copy_text(modem_state.sim_status, "Disabled - SIM Inactive");
    write_stats_file(0);
    // Stands for the restart: the values checked below can only have come from the file.
    reset_modem_state();
    read_stats_file(1);
    EXPECT_STREQ(modem_state.sigVal, "17");
    EXPECT_EQ(modem_state.smsCount, 40);
    EXPECT_STREQ(modem_state.sim_status, "Disabled - SIM Inactive");
}
} // namespace
