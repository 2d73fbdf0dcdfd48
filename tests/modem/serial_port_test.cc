#include "daemon/modem/serial_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common-quillpost/text.h"
#include "daemon/platform/platform.h"
#include "daemon/state/modem_state.h"
#include "tests/support/fixture.h"

namespace
{
class serial_port : public modem_fixture
{
  protected:
    // A pseudo-terminal stands in for the modem's line: root/dev/ttyMU1a links to its slave.
    void make_pty_device()
    {
        char name[256];
        // openpty writes the slave's path into name, which the link below needs. The ASSERT macros
        // return from the function they stand in, so this helper has to return void.
        ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
        // symlink fails when the name exists, so a second call within one test must unlink the old
        // link first.
        ASSERT_EQ(symlink(name, root.at("/dev/ttyMU1a").c_str()), 0);
        (void)copy_text(modem_state.global_ttySX, "/dev/ttyMU1a");
    }
    ~serial_port() override
    {
        // A descriptor that a test has closed itself must be set back to -1, or its number,
        // perhaps reused by then, would be closed a second time here.
        for (int fd : {master_, slave_, opened_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    // Uses EXPECT because a function that returns a value cannot hold ASSERT. If the open fails,
    // tcgetattr fails too and the caller gets a zeroed struct, so its own checks report as well.
    struct termios open_and_read_back()
    {
        opened_ = getserialfd();
        EXPECT_GE(opened_, 0) << logs.dump();
        struct termios t {
        };
        EXPECT_EQ(tcgetattr(opened_, &t), 0);
        return t;
    }
    // -1 means not open; 0 could not serve, being a valid descriptor number.
    int master_ = -1;
    int slave_ = -1;
    int opened_ = -1;
};

TEST_F(serial_port, empty_path_is_refused_without_the_closing_line)
{
    // No path is set before this call. It must end earlier than the refusals in the next case,
    // which do log "Error Opening".
    EXPECT_EQ(getserialfd(), -1);
    EXPECT_TRUE(logs.contains("Sig_strength: Serial device name not specified"));
    EXPECT_FALSE(logs.contains("Error Opening"));
}

TEST_F(serial_port, wrong_kinds_of_path_are_refused_with_the_full_mode)
{
    root.write_file("/dev/regular", "");
    // chmod fixes the mode whatever the umask, since the log prints it whole: 0x8000 for a regular
    // file plus 0644 (0x1a4) gives 0x81a4. For the directory, 0x4000 plus 0755 (0x1ed) gives
    // 0x41ed.
    ASSERT_EQ(chmod(root.at("/dev/regular").c_str(), 0644), 0);
    ASSERT_EQ(mkdir(root.at("/dev/folder").c_str(), 0755), 0);
    struct path_case {
        const char *path;
        const char *line;
    };
    const path_case cases[] = {
        {"/dev/regular", "Sig_strength: Serial device type 0x81a4, is wrong"},
        {"/dev/folder", "Sig_strength: Serial device type 0x41ed, is wrong"},
        {"/dev/missing", "Sig_strength: Serial device does not exists"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        // Without this, a line logged for an earlier path could satisfy the checks on the present
        // one.
        logs.clear();
        (void)copy_text(modem_state.global_ttySX, c.path);
        EXPECT_EQ(getserialfd(), -1);
        EXPECT_TRUE(logs.contains(c.line)) << logs.dump();
        EXPECT_TRUE(logs.contains(std::string(": getserialfd: tty[") + c.path + "]: Error Opening"))
            << logs.dump();
        // The path is recorded in the settings even though the open was refused.
        EXPECT_STREQ(modem_state.serial_settings.device, c.path);
    }
}

TEST_F(serial_port, a_character_device_that_is_no_terminal_is_closed_and_refused)
{
    // The null device passes the check for a character device, so the refusal has to come from
    // tcgetattr, which fails with ENOTTY, 25 on Linux.
    ASSERT_EQ(symlink("/dev/null", root.at("/dev/ttyMU1a").c_str()), 0);
    (void)copy_text(modem_state.global_ttySX, "/dev/ttyMU1a");
    EXPECT_EQ(getserialfd(), -1);
    EXPECT_TRUE(logs.contains("Sig_strength: tcgetattr error, errno=25")) << logs.dump();
    EXPECT_TRUE(logs.contains("Unable to set serial attributes"));
    EXPECT_FALSE(logs.contains("Error Opening"));
}

// The settings record is left unset here. The log shows it as it stands, speed 0 and empty flow
// control, while the line itself gets 115200 and RTS/CTS.
TEST_F(serial_port, default_settings_give_a_raw_115200_8n1_line_with_rts_cts)
{
    make_pty_device();
    struct termios t = open_and_read_back();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (CSTOPB | PARENB), 0u);
    EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
    EXPECT_NE(t.c_cflag & CREAD, 0u);
    EXPECT_NE(t.c_cflag & CLOCAL, 0u);
    // With HUPCL clear, closing the descriptor does not drop the modem control lines.
    EXPECT_EQ(t.c_cflag & HUPCL, 0u);
    EXPECT_EQ(t.c_iflag, 0u);
    EXPECT_EQ(t.c_oflag & (OPOST | ONLCR), 0u);
    EXPECT_EQ(t.c_lflag & (ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN), 0u);
    // VMIN and VTIME both 0 make a read return at once with whatever is there. O_NONBLOCK can
    // therefore stay off, and an empty line reads as 0 instead of failing with EAGAIN.
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_EQ(fcntl(opened_, F_GETFL) & O_NONBLOCK, 0);
    // Lines of getserialfd, whichever helper builds the attributes.
    EXPECT_TRUE(logs.contains(": getserialfd: tty[/dev/ttyMU1a]: Baud Rate:[0]")) << logs.dump();
    EXPECT_TRUE(logs.contains(": getserialfd: tty[/dev/ttyMU1a]: Flow Control:[]"));
    EXPECT_TRUE(logs.contains("In - /dev/ttyMU1a"));
}

TEST_F(serial_port, reads_return_at_once_and_bytes_pass_untranslated)
{
    make_pty_device();
    (void)open_and_read_back();
    char buffer[16];
    EXPECT_EQ(read(opened_, buffer, sizeof buffer), 0);
    // The bytes are chosen to show translation: ICRNL would turn the CR into LF, and with ISIG on,
    // 0x1a is by default the suspend character and would not arrive as data.
    ASSERT_EQ(write(master_, "OK\r\n\x1a", 5), 5);
    // The pty hands the bytes over asynchronously; wait for them on the real descriptor.
    fd_set set;
    FD_ZERO(&set);
    FD_SET(opened_, &set);
    struct timeval limit = {5, 0};
    ASSERT_EQ(select(opened_ + 1, &set, nullptr, nullptr, &limit), 1);
    EXPECT_EQ(read(opened_, buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "OK\r\n\x1a");
}

TEST_F(serial_port, settings_record_controls_speed_size_stops_flow_and_parity)
{
    // Zero or an empty string means unset. All of set_bits must be on and all of clear_bits off;
    // the size is compared apart because CSIZE is a field of several bits.
    struct settings_case {
        const char *name;
        int baud_rate;
        int data_bits;
        int stop_bits;
        const char *flow;
        const char *parity;
        speed_t speed;
        tcflag_t size;
        tcflag_t set_bits;
        tcflag_t clear_bits;
    };
    // Values not recognised fall back: speed 12345 gives B115200, 9 data bits give CS8, and flow
    // "x" still gives RTS/CTS. Parity is matched by case, so "odd" leaves PARENB clear.
    const settings_case cases[] = {
        {"no flow control", 0, 0, 0, "NONE", "", B115200, CS8, 0, CRTSCTS | PARENB},
        {"lower-case parity is none", 0, 0, 0, "RTS_CTS", "odd", B115200, CS8, CRTSCTS, PARENB},
        {"odd parity", 0, 0, 0, "", "ODD", B115200, CS8, PARENB | PARODD, 0},
        {"even parity", 0, 0, 0, "", "EVEN", B115200, CS8, PARENB, PARODD},
        {"9600 7 bits 2 stops", 9600, 7, 2, "x", "", B9600, CS7, CSTOPB | CRTSCTS, PARENB},
        {"unknown speed", 12345, 9, 1, "", "", B115200, CS8, 0, CSTOPB},
        {"5 bits", 921600, 5, 0, "", "", B921600, CS5, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        serial_settings_record s{};
        s.baud_rate = c.baud_rate;
        s.data_bits = c.data_bits;
        s.stop_bits = c.stop_bits;
        (void)copy_text(s.flow_control, c.flow);
        (void)copy_text(s.parity, c.parity);
        struct termios t {
        };
        memset(&t, 0xff, sizeof t); // every flag set: what must be cleared shows
        serial_port_build_attributes(&t, s);
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ(t.c_cflag & CSIZE, c.size);
        EXPECT_EQ(t.c_cflag & c.set_bits, c.set_bits);
        EXPECT_EQ(t.c_cflag & c.clear_bits, 0u);
        EXPECT_EQ(t.c_cflag & HUPCL, 0u);
        EXPECT_EQ(t.c_iflag, 0u);
        EXPECT_EQ(t.c_oflag & (OPOST | ONLCR), 0u);
        EXPECT_NE(t.c_oflag & OCRNL, 0u); // other output flags stay as read
        EXPECT_EQ(t.c_lflag & (ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN),
                  0u);
        // Like OCRNL, this flag survives from the struct passed in: the builder edits existing
        // attributes and does not start from zero.
        EXPECT_NE(t.c_lflag & NOFLSH, 0u);
        EXPECT_EQ(t.c_cc[VMIN], 0);
        EXPECT_EQ(t.c_cc[VTIME], 0);
    }
}

TEST_F(serial_port, the_pty_keeps_speed_stops_and_flow_control)
{
    make_pty_device();
    auto &s = modem_state.serial_settings;
    s.baud_rate = 9600;
    s.stop_bits = 2;
    (void)copy_text(s.flow_control, "NONE");
    struct termios t = open_and_read_back();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
}
TEST_F(serial_port, a_port_that_hangs_up_is_closed_and_opened_again_on_its_number)
{
    make_pty_device();
    opened_ = getserialfd();
    ASSERT_GE(opened_, 0);
    modem_state.ttyfd = opened_;
    modem_state.modem_enabled = 1;
    char status[2] = "1";
    modem_state.shm_status = status;
    modem_state.shm_status_size = 1;
    platform_set_port_fault_hook(serial_port_fault);

    // The modem goes away: the next wait on the system platform sees the hang-up.
    close(master_);
    close(slave_);
    master_ = slave_ = -1;
    int fd = opened_;
    bool ready = false;
    set_platform(nullptr);
    EXPECT_EQ(plat().wait_readable(&fd, 1, 1000, &ready, nullptr), 1);
    EXPECT_EQ(modem_state.port_closed, 1);
    EXPECT_EQ(modem_state.modem_enabled, 0);
    EXPECT_STREQ(status, "0");
    EXPECT_STREQ(modem_state.sim_status, "Disabled - No SIM");
    EXPECT_GE(fcntl(opened_, F_GETFD), 0) << "the number stays taken";
    EXPECT_EQ(plat().wait_readable(&fd, 1, 50, &ready, nullptr), 0) << "nothing to read there";
    set_platform(&clock);

    // It returns on the same path: the new line takes the old number.
    ASSERT_EQ(unlink(root.at("/dev/ttyMU1a").c_str()), 0);
    make_pty_device();
    EXPECT_EQ(serial_port_reopen(), 0) << logs.dump();
    EXPECT_EQ(modem_state.port_closed, 0);
    EXPECT_EQ(modem_state.ttyfd, opened_);
    ASSERT_TRUE(isatty(opened_));
    ASSERT_EQ(write(opened_, "AT\r", 3), 3);
    // The first byte on the new line is the ESC that ends a text entry the modem may have open.
    std::string got;
    char chunk[8];
    for (int i = 0; i < 50 && got.size() < 4; ++i) {
        ssize_t n = read(master_, chunk, sizeof chunk);
        if (n > 0) {
            got.append(chunk, static_cast<size_t>(n));
        }
    }
    EXPECT_EQ(got, "\x1b"
                   "AT\r");
    platform_set_port_fault_hook(nullptr);
}
} // namespace
