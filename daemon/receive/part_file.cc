#include "daemon/receive/part_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common-quillpost/handles.h"
#include "common-quillpost/paths.h"
#include "daemon/state/log_unit.h"
#include "daemon/state/modem_state.h"

static constexpr char log_unit[] = "PDU";

namespace
{
constexpr char parts_file[] = "/var/run/sms_parts_modem";
constexpr char header_line[] = "bolm-parts 1";
constexpr mode_t parts_file_mode = 0600;
// Bounded by the store's own limits; a longer file is not ours.
constexpr off_t max_file_size = 1 << 20;

// Strings travel as hex, so a text with blanks, line ends or zero bytes keeps its line.
std::string to_hex(const std::string &s)
{
    if (s.empty()) {
        return "-";
    }
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * s.size());
    for (unsigned char c : s) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0x0f]);
    }
    return out;
}

int nibble(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

bool from_hex(const char *text, std::string *out)
{
    out->clear();
    if (strcmp(text, "-") == 0) {
        return true;
    }
    size_t len = strlen(text);
    if (len % 2 != 0) {
        return false;
    }
    for (size_t i = 0; i < len; i += 2) {
        int hi = nibble(text[i]);
        int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        out->push_back(static_cast<char>(hi << 4 | lo));
    }
    return true;
}

bool parse_line(char *line, kept_part *p)
{
    char *save = nullptr;
    const char *tag = strtok_r(line, " ", &save);
    if (tag == nullptr || strcmp(tag, "part") != 0) {
        return false;
    }
    long number[8] = {};
    for (long &n : number) {
        const char *field = strtok_r(nullptr, " ", &save);
        if (field == nullptr) {
            return false;
        }
        char *end = nullptr;
        n = strtol(field, &end, 10);
        if (*end != '\0') {
            return false;
        }
    }
    std::string *text_field[] = {&p->address, &p->date, &p->time, &p->text, &p->payload};
    for (std::string *s : text_field) {
        const char *field = strtok_r(nullptr, " ", &save);
        if (field == nullptr || !from_hex(field, s)) {
            return false;
        }
    }
    if (strtok_r(nullptr, " ", &save) != nullptr) {
        return false;
    }
    p->kept_s = static_cast<time_t>(number[0]);
    p->ref_bits = static_cast<int>(number[1]);
    p->ref = static_cast<int>(number[2]);
    p->count = static_cast<int>(number[3]);
    p->seq = static_cast<int>(number[4]);
    p->form = static_cast<int>(number[5]);
    p->enctype = static_cast<int>(number[6]);
    // number[7]: reserved, always 0
    return (p->ref_bits == 8 || p->ref_bits == 16) && p->count >= 2 && p->count <= 255 &&
           p->seq >= 1 && p->seq <= p->count && p->ref >= 0 && p->ref <= 0xffff;
}
} // namespace

int part_file_path(char *out, size_t out_size)
{
    char appliance_path[64];
    int n = snprintf(appliance_path, sizeof appliance_path, "%s%d", parts_file,
                     modem_state.modem_index);
    if (n < 0 || static_cast<size_t>(n) >= sizeof appliance_path) {
        return -1;
    }
    return fixed_path(appliance_path, out, out_size);
}

int part_file_write(const std::vector<kept_part> &parts)
{
    char path[PATH_MAX] = {};
    if (part_file_path(path, sizeof path) != 0) {
        LOG(2, "Path of the message parts file does not fit.");
        return -1;
    }
    if (parts.empty()) {
        if (unlink(path) != 0 && errno != ENOENT) {
            int error = errno;
            LOG(2, "Unable to remove the message parts file [%s]: %s", path, strerror(error));
            return -1;
        }
        sync_folder_of(path);
        return 0;
    }
    std::string content = std::string(header_line) + "\n";
    for (const kept_part &p : parts) {
        char numbers[128];
        int n = snprintf(numbers, sizeof numbers, "part %lld %d %d %d %d %d %d 0 ",
                         static_cast<long long>(p.kept_s), p.ref_bits, p.ref, p.count, p.seq,
                         p.form, p.enctype);
        if (n < 0 || static_cast<size_t>(n) >= sizeof numbers) {
            return -1;
        }
        content += numbers;
        content += to_hex(p.address) + " " + to_hex(p.date) + " " + to_hex(p.time) + " " +
                   to_hex(p.text) + " " + to_hex(p.payload) + "\n";
    }
    std::string temp_name = std::string(path) + ".XXXXXX";
    std::vector<char> temp_path(temp_name.begin(), temp_name.end());
    temp_path.push_back('\0');
    // mkstemp creates with O_EXCL: a link planted at the name is never followed.
    unique_fd temp(mkostemp(temp_path.data(), O_CLOEXEC));
    if (temp.get() < 0) {
        int error = errno;
        LOG(2, "Unable to create the message parts file [%s]: %s", temp_path.data(),
            strerror(error));
        return -1;
    }
    int error = 0;
    if (!write_all(temp.get(), content.data(), content.size())) {
        error = errno != 0 ? errno : EIO;
    }
    if (error == 0 && fchmod(temp.get(), parts_file_mode) != 0) {
        error = errno;
    }
    // On the disk before it replaces the old state.
    if (error == 0 && fsync(temp.get()) != 0) {
        error = errno;
    }
    if (!temp.reset() && error == 0) {
        error = errno;
    }
    // rename replaces whatever is at the name, a link included, without following it.
    if (error == 0 && rename(temp_path.data(), path) != 0) {
        error = errno;
    }
    if (error != 0) {
        LOG(2, "Unable to write the message parts file [%s]: %s", path, strerror(error));
        (void)unlink(temp_path.data());
        return -1;
    }
    sync_folder_of(path);
    return 0;
}

void part_file_set_aside()
{
    char path[PATH_MAX] = {};
    if (part_file_path(path, sizeof path) != 0) {
        return;
    }
    std::string aside = std::string(path) + ".unread";
    // rename moves a link itself, never what it names.
    if (rename(path, aside.c_str()) != 0) {
        int error = errno;
        LOG(2, "Unable to set the message parts file [%s] aside: %s", path, strerror(error));
        return;
    }
    sync_folder_of(path);
    LOG(2, "The message parts file that could not be read is kept as [%s]", aside.c_str());
}

int part_file_read(std::vector<kept_part> *out)
{
    out->clear();
    char path[PATH_MAX] = {};
    if (part_file_path(path, sizeof path) != 0) {
        LOG(2, "Path of the message parts file does not fit.");
        return -1;
    }
    unique_fd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        int error = errno;
        if (error == ENOENT) {
            return 0;
        }
        LOG(2, "Unable to open the message parts file [%s]: %s", path, strerror(error));
        return -1;
    }
    struct stat st {
    };
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_uid != geteuid() && st.st_uid != 0) || st.st_size > max_file_size) {
        LOG(2, "The message parts file [%s] is not a file of this daemon; not read.", path);
        return -1;
    }
    std::string content(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < content.size()) {
        ssize_t n =
            retry_on_eintr([&] { return read(fd.get(), &content[got], content.size() - got); });
        if (n < 0) {
            int error = errno;
            LOG(2, "Unable to read the message parts file [%s]: %s", path, strerror(error));
            return -1;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    content.resize(got);
    size_t at = 0;
    int line_number = 0;
    while (at < content.size()) {
        size_t end = content.find('\n', at);
        if (end == std::string::npos) {
            end = content.size();
        }
        std::string line = content.substr(at, end - at);
        at = end + 1;
        if (++line_number == 1) {
            if (line != header_line) {
                LOG(2, "The message parts file [%s] has no known header; not read.", path);
                return -1;
            }
            continue;
        }
        kept_part p;
        if (!parse_line(line.data(), &p)) {
            LOG(2, "Line %d of the message parts file does not parse; skipped.", line_number);
            continue;
        }
        out->push_back(std::move(p));
    }
    return static_cast<int>(out->size());
}
