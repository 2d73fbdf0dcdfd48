// The command language of the simulated appliance: one command per line, typed by a person or
// read from a script. Waits with a timeout make a script an assertion: a wait that times out
// fails the script.
#pragma once
#include <functional>
#include <map>
#include <string>

#include "tools/appliance/appliance.h"

namespace simapp
{

enum class command_result { COMMAND_OK, COMMAND_FAILED, COMMAND_QUIT };

// The text printed by "help".
const char *command_help();

class interpreter
{
  public:
    explicit interpreter(appliance &app);
    // What is printed as it comes, as options set it at start.
    void set_echo_state(bool echo, bool show_log)
    {
        echo_ = echo;
        show_log_ = show_log;
    }

    // Runs one line (blank lines and lines starting with '#' do nothing). A failure is
    // described by last_error().
    command_result run(const std::string &line);
    const std::string &last_error() const
    {
        return error_;
    }
    // Where the output of commands goes (default: stdout).
    void set_output(std::function<void(const std::string &)> out)
    {
        out_ = std::move(out);
    }

  private:
    command_result failed(const std::string &why);
    void say(const std::string &text);

    appliance &app_;
    // A wait looks, for each kind of line (source and modem), at the lines after the last one
    // of that kind it matched: order holds within a kind, where the daemon and the modem
    // guarantee it, and is not asserted between kinds, which reach the appliance on
    // different paths. Nothing before the last mark is looked at.
    std::map<std::string, size_t> cursors_;
    size_t mark_ = 0;
    bool echo_ = true;
    bool show_log_ = false;
    bool show_err_ = false;
    std::string error_;
    std::function<void(const std::string &)> out_;
};

} // namespace simapp
