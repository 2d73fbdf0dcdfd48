#include "daemon/peers/command_senders.h"

#include <netinet/in.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common-quillpost/conf.h"
#include "common-quillpost/handles.h"
#include "daemon/state/log_unit.h"

static constexpr char log_unit[] = "bolm";

namespace
{
constexpr int max_users = 16;
constexpr char general_conf[] = "/var/config/general_conf";
constexpr char users_key[] = "command_port_users";

// Kept outside the state record: set once at start-up, read for every datagram.
struct sender_list {
    bool restricted = false;
    int count = 0;
    uid_t uids[max_users] = {};
};
sender_list senders;
const char *udp_table = "/proc/net/udp";
const char *udp6_table = "/proc/net/udp6";

bool named(uid_t uid)
{
    if (uid == 0 || uid == geteuid()) {
        return true;
    }
    for (int i = 0; i < senders.count; ++i) {
        if (senders.uids[i] == uid) {
            return true;
        }
    }
    return false;
}

void take_list(const char *list)
{
    senders = sender_list{};
    senders.restricted = true;
    char copy[512];
    snprintf(copy, sizeof copy, "%s", list);
    char *save = nullptr;
    for (char *word = strtok_r(copy, ", \t\r\n", &save); word != nullptr;
         word = strtok_r(nullptr, ", \t\r\n", &save)) {
        char *end = nullptr;
        errno = 0;
        unsigned long id = strtoul(word, &end, 10);
        uid_t uid = 0;
        if (end != word && *end == '\0' && errno == 0 && id < 0xffffffffUL) {
            uid = static_cast<uid_t>(id);
        } else {
            struct passwd pw {
            };
            struct passwd *found = nullptr;
            char buf[1024];
            if (getpwnam_r(word, &pw, buf, sizeof buf, &found) != 0 || found == nullptr) {
                LOG(1, "%s: user %s unknown, left out of %s\n", general_conf, word, users_key);
                continue;
            }
            uid = found->pw_uid;
        }
        if (senders.count == max_users) {
            LOG(1, "%s: %s names more than %d users, %s left out\n", general_conf, users_key,
                max_users, word);
            continue;
        }
        senders.uids[senders.count++] = uid;
    }
}

// One line of a socket table: the local address words (one for IPv4, four for IPv6), the
// port and the owner. False for the header or a line of another shape.
bool parse_line(const char *line, bool v6, uint32_t addr[4], unsigned *port, unsigned long *uid)
{
    const char *p = strchr(line, ':');
    if (p == nullptr) {
        return false;
    }
    ++p;
    while (*p == ' ') {
        ++p;
    }
    int words = v6 ? 4 : 1;
    for (int w = 0; w < words; ++w) {
        char hex[9] = {};
        for (int i = 0; i < 8; ++i) {
            if (p[i] == '\0') {
                return false;
            }
            hex[i] = p[i];
        }
        char *end = nullptr;
        addr[w] = static_cast<uint32_t>(strtoul(hex, &end, 16));
        if (end != hex + 8) {
            return false;
        }
        p += 8;
    }
    if (*p != ':') {
        return false;
    }
    char *end = nullptr;
    *port = static_cast<unsigned>(strtoul(p + 1, &end, 16));
    // Then remote address, state, tx:rx queues, timer, retransmits, and the owner.
    const char *q = end;
    for (int f = 0; f < 5; ++f) {
        while (*q == ' ') {
            ++q;
        }
        while (*q != ' ' && *q != '\0') {
            ++q;
        }
    }
    *uid = strtoul(q, &end, 10);
    return end != q;
}

// Owners of the sockets of one table that could have sent from addr:port. Returns the number
// of matches; *all_named tells whether every owner is a named user, *owner the last one.
int scan(const char *table, bool v6, uint32_t addr, unsigned port, bool *all_named, long *owner)
{
    unique_file f(fopen(table, "re"));
    if (!f) {
        return 0;
    }
    int matches = 0;
    char line[512];
    while (fgets(line, sizeof line, f.get()) != nullptr) {
        uint32_t a[4] = {};
        unsigned p = 0;
        unsigned long uid = 0;
        if (!parse_line(line, v6, a, &p, &uid) || p != port) {
            continue;
        }
        bool match = false;
        if (!v6) {
            match = a[0] == addr || a[0] == 0;
        } else if (a[0] == 0 && a[1] == 0) {
            match = (a[2] == 0 && a[3] == 0) || (a[2] == htonl(0xffff) && a[3] == addr);
        }
        if (!match) {
            continue;
        }
        ++matches;
        if (!named(static_cast<uid_t>(uid))) {
            *all_named = false;
        }
        *owner = (matches == 1 || *owner == static_cast<long>(uid)) ? static_cast<long>(uid) : -1;
    }
    return matches;
}
} // namespace

void command_senders_configure()
{
    char list[512] = "";
    if (conf_get_value(general_conf, users_key, list, sizeof list) != 1) {
        senders = sender_list{};
        return;
    }
    take_list(list);
    LOG(3, "command port: only root, this daemon's user and %d named user(s) are taken\n",
        senders.count);
}

bool command_senders_restricted()
{
    return senders.restricted;
}

bool command_sender_allowed(const struct sockaddr_storage *from, socklen_t len, long *uid)
{
    *uid = -1;
    if (!senders.restricted) {
        return true;
    }
    if (from->ss_family != AF_INET || len < static_cast<socklen_t>(sizeof(sockaddr_in))) {
        return false;
    }
    const auto *in = reinterpret_cast<const sockaddr_in *>(from);
    uint32_t addr = in->sin_addr.s_addr;
    unsigned port = ntohs(in->sin_port);
    bool all_named = true;
    long owner = -1;
    long owner6 = -1;
    int found = scan(udp_table, false, addr, port, &all_named, &owner);
    int found6 = scan(udp6_table, true, addr, port, &all_named, &owner6);
    if (found == 0) {
        owner = owner6;
    } else if (found6 != 0 && owner6 != owner) {
        owner = -1;
    }
    *uid = owner;
    return found + found6 > 0 && all_named;
}

bool command_senders_server_socket_trusted(const char *path)
{
    struct stat st {
    };
    if (lstat(path, &st) != 0) {
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        return false;
    }
    if (!S_ISSOCK(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    if (senders.restricted && !named(st.st_uid)) {
        errno = EPERM;
        return false;
    }
    return true;
}

void command_senders_set_tables(const char *udp, const char *udp6)
{
    static char udp_copy[512];
    static char udp6_copy[512];
    udp_table = udp != nullptr ? (snprintf(udp_copy, sizeof udp_copy, "%s", udp), udp_copy)
                               : "/proc/net/udp";
    udp6_table = udp6 != nullptr ? (snprintf(udp6_copy, sizeof udp6_copy, "%s", udp6), udp6_copy)
                                 : "/proc/net/udp6";
}

void command_senders_set_list(const char *list)
{
    if (list == nullptr) {
        senders = sender_list{};
        return;
    }
    take_list(list);
}
