/*
 * Sets up the surroundings of a daemon test and takes them down again: a temporary folder as
 * fixed-path root, a log sink that collects records, and a freshly reset modem state. The sink is
 * a plain function with no context, so the records sit in one vector that all log_capture objects
 * share, and creating or destroying one empties it. Members are built before the body of the
 * modem_fixture constructor runs, so root and sink are in place when it writes general_conf.
 */
#include "tests/support/fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common-quillpost/log.h"
#include "common-quillpost/paths.h"
#include "daemon/core/signals.h"
#include "daemon/receive/receive_setup.h"
#include "daemon/state/modem_state.h"

namespace
{
std::vector<log_capture::record> captured;

void capture_sink(int priority, const char *message)
{
    captured.push_back({priority, message});
}
} // namespace

temp_root::temp_root()
{
    // mkdtemp() writes the final name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/bolm-test-XXXXXX";
    char *dir = mkdtemp(tmpl);
    EXPECT_NE(dir, nullptr);
    path_ = dir != nullptr ? dir : "/tmp";
    // mkdir() makes one level at a time, so "/var" has to come before its subfolders.
    for (const char *sub : {"/var", "/var/run", "/var/config", "/dev"}) {
        mkdir((path_ + sub).c_str(), 0755);
    }
    set_fixed_path_root(path_.c_str());
}

temp_root::~temp_root()
{
    set_fixed_path_root(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string temp_root::at(const std::string &appliance_path) const
{
    return path_ + appliance_path;
}

void temp_root::write_file(const std::string &appliance_path, const std::string &content) const
{
    std::ofstream out(at(appliance_path), std::ios::binary | std::ios::trunc);
    out << content;
}

std::string temp_root::read_file(const std::string &appliance_path) const
{
    std::ifstream in(at(appliance_path), std::ios::binary);
    if (!in) {
        return "<missing>";
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool temp_root::exists(const std::string &appliance_path) const
{
    return access(at(appliance_path).c_str(), F_OK) == 0;
}

log_capture::log_capture()
{
    captured.clear();
    log_set_sink(capture_sink);
    log_set_stderr_enabled(false);
}

log_capture::~log_capture()
{
    log_set_sink(nullptr);
    log_set_stderr_enabled(true);
    captured.clear();
}

const std::vector<log_capture::record> &log_capture::records() const
{
    return captured;
}

bool log_capture::contains(const std::string &text) const
{
    return count(text) > 0;
}

int log_capture::count(const std::string &text) const
{
    int n = 0;
    for (const auto &r : captured) {
        // A record counts once, however often the text occurs in it.
        if (r.message.find(text) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

void log_capture::clear()
{
    captured.clear();
}

std::string log_capture::dump() const
{
    std::string out;
    for (const auto &r : captured) {
        out += r.message;
        out += '\n';
    }
    return out;
}

modem_fixture::modem_fixture()
{
    reset_modem_state();
    receive_register_with_modem_link();
    // The SIGUSR2 count lives outside modem_state; a test that left one owed must not leak it.
    (void)take_sigusr2_count();
    root.write_file("/var/config/general_conf", "log_level=5\n");
    // Log times come from the installed platform, asked anew for each line, so they follow virtual
    // time.
    log_set_clock([](struct timeval *tv) { plat().now_tv(tv); });
}

modem_fixture::~modem_fixture()
{
    // Members are destroyed after this body, so clock, root and log capture still exist during the
    // reset.
    reset_modem_state();
}
