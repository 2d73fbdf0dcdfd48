#include "daemon/modem/serial_port.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common-quillpost/paths.h"
#include "common-quillpost/text.h"
#include "daemon/core/log_unit.h"
#include "daemon/platform/platform.h"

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

void log_open_failure()
{
    LOG_AS(getserialfd_func, 3, "%s: %d: %s: tty[%s]: Error Opening\n");
}

} // namespace

void serial_port_build_attributes(struct termios *t, const serial_settings_record &settings)
{
    t->c_cflag = CREAD | CLOCAL;
    LOG_AS(getserialfd_func, 3, "%s: %d: %s: tty[%s]: Baud Rate:[%d]\n", settings.baud_rate);
    speed_t speed = speed_for(settings.baud_rate);
    (void)cfsetispeed(t, speed);
    (void)cfsetospeed(t, speed);
    t->c_cflag |= character_size_for(settings.data_bits);
    if (settings.stop_bits == 2) {
        t->c_cflag |= CSTOPB;
    }
    LOG_AS(getserialfd_func, 3, "%s: %d: %s: tty[%s]: Flow Control:[%s]\n", settings.flow_control);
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
}

int getserialfd()
{
    serial_settings_record &settings = modem_state.serial_settings;
    (void)copy_text(settings.device, modem_state.global_ttySX);
    if (settings.device[0] == '\0') {
        LOG(3, "%s: %d: %s: tty[%s]: Sig_strength: Serial device name not specified\n");
        return -1;
    }
    LOG(5, "%s: %d: %s: tty[%s]: In - %s\n", settings.device);

    char path[4096];
    struct stat st {
    };
    if (fixed_path(settings.device, path, sizeof path) != 0 || stat(path, &st) != 0) {
        LOG(3, "%s: %d: %s: tty[%s]: Sig_strength: Serial device does not exists\n");
        log_open_failure();
        return -1;
    }
    if (!S_ISCHR(st.st_mode)) {
        LOG(3, "%s: %d: %s: tty[%s]: Sig_strength: Serial device type 0x%x, is wrong\n",
            static_cast<unsigned>(st.st_mode));
        log_open_failure();
        return -1;
    }

    int fd = -1;
    for (;;) {
        fd = open(path, O_RDWR);
        if (fd >= 0) {
            break;
        }
        int err = errno;
        LOG(3, "%s: %d: %s: tty[%s]: Failed to open serial - %d\n", fd);
        if (err != EAGAIN) {
            LOG(3, "%s: %d: %s: tty[%s]: Sig_strength: Error opening Device!, %d\n", err);
            log_open_failure();
            return -1;
        }
        LOG(3, "%s: %d: %s: tty[%s]: Sig_strength: Error\n");
        plat().sleep_s(busy_open_retry_pause_s);
    }

    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        LOG(3, "%s: %d: %s: tty[%s]: Error in fcntl on serial port\n");
        close(fd);
        return -1;
    }
    (void)tcflush(fd, TCIFLUSH);
    (void)tcflush(fd, TCOFLUSH);

    struct termios t {
    };
    if (tcgetattr(fd, &t) != 0) {
        LOG(3, "%s: %d: %s: tty[%s]: Sig_strength: tcgetattr error, errno=%d\n", errno);
        t = {};
    }
    serial_port_build_attributes(&t, settings);
    if (tcsetattr(fd, TCSAFLUSH, &t) != 0) {
        LOG(3, "%s: %d: %s: tty[%s]: Unable to set serial attributes\n");
        close(fd);
        return -1;
    }
    if (tcgetattr(fd, &t) != 0) {
        LOG(3, "%s: %d: %s: tty[%s]: tcgetattr error, errno=%d\n", errno);
    }
    return fd;
}
