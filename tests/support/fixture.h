// What most daemon tests stand on: a fresh process record, the virtual clock, a temporary
// appliance root, and the log lines that were written.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/modemsim/fake_platform.h"

// A temporary folder with var/run, var/config and dev, set as the fixed-path root for its
// lifetime and removed afterwards.
class temp_root
{
  public:
    temp_root();
    ~temp_root();
    temp_root(const temp_root &) = delete;
    temp_root &operator=(const temp_root &) = delete;

    const std::string &path() const
    {
        return path_;
    }
    // Full path of an appliance path under the root ("/var/config/api.conf" -> DIR/var/...).
    std::string at(const std::string &appliance_path) const;
    void write_file(const std::string &appliance_path, const std::string &content) const;
    // The file's content, or "<missing>".
    std::string read_file(const std::string &appliance_path) const;
    bool exists(const std::string &appliance_path) const;

  private:
    std::string path_;
};

// Every system-log record written while installed, and every line of log_printf among them.
class log_capture
{
  public:
    log_capture();
    ~log_capture();
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

    struct record {
        int priority;
        std::string message;
    };
    const std::vector<record> &records() const;
    // True when some record contains text.
    bool contains(const std::string &text) const;
    // How many records contain text.
    int count(const std::string &text) const;
    void clear();
    // All messages, one per line, for failure output.
    std::string dump() const;
};

// Resets modem_state, installs the virtual clock, a temporary root and log capture, and sets
// the log level to 5 (a fresh general_conf with log_level=5), so every line is captured.
class modem_fixture : public ::testing::Test
{
  protected:
    modem_fixture();
    ~modem_fixture() override;

    fake_platform clock;
    temp_root root;
    log_capture logs;

  private:
    scoped_fake_platform installed_{clock};
};
