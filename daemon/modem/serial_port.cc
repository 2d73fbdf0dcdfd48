#include "daemon/modem/serial_port.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common-quillpost/paths.h"
#include "common-quillpost/text.h"
#include "daemon/modem/modem_reader.h"
#include "daemon/modem/sim_status.h"
#include "daemon/platform/platform.h"
#include "daemon/state/log_unit.h"

static constexpr char log_unit[] = "utilities";

// The helpers below log the steps of getserialfd and carry its name.
namespace
{
constexpr unsigned busy_open_retry_pause_s = 1;

struct speed_row {
    int baud_rate;
    speed_t speed;
};

constexpr speed_row speed_rows[] = {
    {50, B50},       {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},     {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

speed_t speed_for(int baud_rate)
{
    for (const speed_row &row : speed_rows) {
        if (row.baud_rate == baud_rate) {
            return row.speed;
        }
    }
    // A rate without a row gets the default: 0 and 14400 both end as B115200.
    return B115200;
}

tcflag_t character_size_for(int data_bits)
{
    switch (data_bits) {
    case 5:
        return CS5;
    case 6:
        return CS6;
    case 7:
        return CS7;
    default:
        return CS8;
    }
}

constexpr char getserialfd_func[] = "getserialfd";
// A push the open cut in two is dropped whole: its rest goes until the line is quiet.
constexpr long quiet_before_use_ms = 100;
constexpr long quiet_wait_limit_ms = 2000;
constexpr char text_entry_end[] = "\x1b";

// The specified closing line, then the path and the reason, which it does not carry.
void log_open_failure(const char *reason)
{
    LOG_AS(getserialfd_func, 3, "Error Opening\n");
    LOG_AS(getserialfd_func, 3, "%s: %s\n", modem_state.serial_settings.device, reason);
}

const char *parity_name(const char *parity)
{
    if (strcmp(parity, "ODD") == 0) {
        return "odd";
    }
    return strcmp(parity, "EVEN") == 0 ? "even" : "none";
}

} // namespace

void serial_port_build_attributes(struct termios *t, const serial_settings_record &settings)
{
    t->c_cflag = CREAD | CLOCAL;
    LOG_AS(getserialfd_func, 3, "Baud Rate:[%d]\n", settings.baud_rate);
    speed_t speed = speed_for(settings.baud_rate);
    (void)cfsetispeed(t, speed);
    (void)cfsetospeed(t, speed);
    t->c_cflag |= character_size_for(settings.data_bits);
    if (settings.stop_bits == 2) {
        t->c_cflag |= CSTOPB;
    }
    LOG_AS(getserialfd_func, 3, "Flow Control:[%s]\n", settings.flow_control);
    if (strcmp(settings.flow_control, "NONE") == 0) {
        t->c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    } else {
        t->c_cflag |= CRTSCTS;
    }
    if (strcmp(settings.parity, "ODD") == 0) {
        t->c_cflag |= PARENB | PARODD;
    } else if (strcmp(settings.parity, "EVEN") == 0) {
        t->c_cflag |= PARENB;
    }
    t->c_iflag = 0;
    t->c_oflag &= ~static_cast<tcflag_t>(OPOST | ONLCR);
    t->c_lflag &=
        ~static_cast<tcflag_t>(ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN);
    t->c_cc[VMIN] = 0;
    t->c_cc[VTIME] = 0;
    // The two lines above show the record, whose zeros mean defaults: say what is in force.
    int speed_shown = settings.baud_rate;
    if (speed_for(settings.baud_rate) == B115200) {
        speed_shown = 115200;
    }
    int bits = settings.data_bits >= 5 && settings.data_bits <= 8 ? settings.data_bits : 8;
    LOG_AS(
        getserialfd_func, 3,
        "Line settings applied: %d baud, %d data bits, %d stop bit%s, parity %s, flow control %s\n",
        speed_shown, bits, settings.stop_bits == 2 ? 2 : 1, settings.stop_bits == 2 ? "s" : "",
        parity_name(settings.parity),
        strcmp(settings.flow_control, "NONE") == 0 ? "none" : "RTS/CTS");
}

int getserialfd()
{
    serial_settings_record &settings = modem_state.serial_settings;
    (void)copy_text(settings.device, modem_state.global_ttySX);
    if (settings.device[0] == '\0') {
        LOG(3, "Sig_strength: Serial device name not specified\n");
        return -1;
    }
    LOG(5, "In - %s\n", settings.device);

    char path[4096];
    struct stat st {
    };
    if (fixed_path(settings.device, path, sizeof path) != 0) {
        LOG(3, "Sig_strength: Serial device does not exists\n");
        log_open_failure("path too long");
        return -1;
    }
    if (stat(path, &st) != 0) {
        int err = errno;
        LOG(3, "Sig_strength: Serial device does not exists\n");
        log_open_failure(strerror(err));
        return -1;
    }
    if (!S_ISCHR(st.st_mode)) {
        LOG(3, "Sig_strength: Serial device type 0x%x, is wrong\n",
            static_cast<unsigned>(st.st_mode));
        log_open_failure("not a character device");
        return -1;
    }

    int fd = -1;
    for (;;) {
        // A hang-up must never become a SIGHUP to a daemon that leads its own session.
        fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            break;
        }
        int err = errno;
        LOG(3, "Failed to open serial - %d\n", fd);
        if (err != EAGAIN) {
            LOG(3, "Sig_strength: Error opening Device!, %d\n", err);
            log_open_failure(strerror(err));
            return -1;
        }
        LOG(3, "Sig_strength: Error\n");
        plat().sleep_s(busy_open_retry_pause_s);
    }

    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        int err = errno;
        LOG(3, "Error in fcntl on serial port\n");
        LOG(3, "%s: %s\n", settings.device, strerror(err));
        close(fd);
        return -1;
    }
    (void)tcflush(fd, TCIFLUSH);
    (void)tcflush(fd, TCOFLUSH);

    struct termios t {
    };
    if (tcgetattr(fd, &t) != 0) {
        LOG(3, "Sig_strength: tcgetattr error, errno=%d\n", errno);
        t = {};
    }
    serial_port_build_attributes(&t, settings);
    if (tcsetattr(fd, TCSAFLUSH, &t) != 0) {
        int err = errno;
        LOG(3, "Unable to set serial attributes\n");
        LOG(3, "%s: %s\n", settings.device, strerror(err));
        close(fd);
        return -1;
    }
    if (tcgetattr(fd, &t) != 0) {
        LOG(3, "tcgetattr error, errno=%d\n", errno);
    }
    long dropped = serial_port_end_text_entry(fd);
    if (dropped > 0) {
        LOG(3, "Dropped %ld bytes the modem was sending when the port was opened\n", dropped);
    }
    return fd;
}

long serial_port_end_text_entry(int fd)
{
    // A modem left in text entry (a daemon stopped after the "> " prompt, or a prompt that
    // came after its wait) takes every command as message text until ESC ends the entry; a
    // modem in command mode drops the byte. Whatever it answers answers no command.
    (void)plat().write_fd(fd, text_entry_end, sizeof text_entry_end - 1);
    return reader_drop_until_quiet(fd, quiet_before_use_ms, quiet_wait_limit_ms);
}

void serial_port_fault(int fd)
{
    if (fd < 0 || fd != modem_state.ttyfd || modem_state.port_closed != 0) {
        return;
    }
    LOG(2, "The serial port hung up or failed; closing it until the modem returns.\n");
    // The number stays taken, so no later open can receive it while callers still hold it.
    int placeholder = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (placeholder < 0 || dup2(placeholder, fd) < 0) {
        (void)close(fd);
    } else {
        (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    if (placeholder >= 0 && placeholder != fd) {
        (void)close(placeholder);
    }
    modem_state.port_closed = 1;
    modem_state.port_reopen_tried = plat().now_s();
    sim_status_disable("Disabled - No SIM");
}

int serial_port_reopen()
{
    if (modem_state.port_closed == 0) {
        return 0;
    }
    // Recorded before the open, so failed tries count as well.
    modem_state.port_reopen_tried = plat().now_s();
    int fd = getserialfd();
    if (fd < 0) {
        return -1;
    }
    int target = modem_state.ttyfd;
    // With ttyfd 5 and a new descriptor 7, dup2 replaces the placeholder on 5 and 7 is closed. If
    // the open returned 5 itself, nothing needs moving.
    if (target >= 0 && fd != target) {
        if (dup2(fd, target) < 0) {
            LOG(3, "dup2: %s\n", strerror(errno));
            (void)close(fd);
            // port_closed stays 1, so the next call tries again.
            return -1;
        }
        (void)fcntl(target, F_SETFD, FD_CLOEXEC);
        (void)close(fd);
    } else if (target < 0) {
        modem_state.ttyfd = fd;
    }
    // Only the port is marked usable; modem_enabled stays as it was.
    modem_state.port_closed = 0;
    LOG(2, "The serial port is open again.\n");
    return 0;
}
