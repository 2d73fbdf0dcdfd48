// The line commands that drive a simulated modem from outside: the pty program reads them
// from its control socket and standard input, so tests, the demo and a person can push
// messages, arm faults and look at what the modem saw without writing code.
#pragma once
#include <string>

#include "tools/modemsim/sim_modem.h"

// One reply: text lines (each ending in "\n"), the last being "ok" or "error: <why>".
struct sim_control_reply {
    std::string text;
    bool ok = true;
    bool quit = false; // the command asked the program to end
};

// Runs one control line (without its line feed) against the modem. Empty lines and lines
// starting with "#" do nothing and reply "ok".
sim_control_reply sim_control_run(sim_modem &modem, const std::string &line);

// The help text listing every control command.
const char *sim_control_help();

// Turns the escapes \r \n \t \\ \e (ESC) \z (Ctrl-Z) and \xHH into their bytes.
std::string sim_control_unescape(const std::string &text);
