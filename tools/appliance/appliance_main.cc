// appliance: stands up a simulated appliance around one daemon per modem and runs commands
// from a script file, from standard input, or typed at the terminal.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "tools/appliance/appliance.h"
#include "tools/appliance/script.h"

namespace
{
// Parses the options, opens the script, builds the appliance and feeds it one command line at a
// time until input ends, a command asks to quit, a script command fails or a stop signal arrives.
// This flag joins the signal handler to the rest: the command loop, the terminal poll and the
// choice of exit status read it. It is never cleared, so one signal ends the session. The
// appliance lives in an inner block of main, so its destructor has finished its clean-up before
// the exit status is returned.
volatile sig_atomic_t stop_requested = 0;

// Setting the flag alone would not cut short a command that is in the middle of a wait. The second
// call makes that wait give up, so control comes back to the command loop, which then sees the
// flag.
void on_stop_signal(int)
{
    stop_requested = 1;
    simapp::interrupt_waits();
}

void usage()
{
    fprintf(
        stderr,
        "usage: appliance [options] [SCRIPT]\n"
        "  --modems N        1, 4 or 8 modems (default 1)\n"
        "  --root DIR        use DIR as BOLM_ROOT (default: a fresh folder, removed at the end)\n"
        "  --keep            leave the folder in place at the end\n"
        "  --scale N         BOLM_TIME_SCALE of daemons and modems (default 60)\n"
        "  --pdu             configure PDU mode (api.conf pdu-status=enable)\n"
        "  --no-combine      api.conf pdu-combinesend=disable\n"
        "  --log-level N     general_conf log_level (default 3)\n"
        "  --sim-number NUM  sim_number in every init strings file\n"
        "  --no-daemons      start the peers and modems only ('start M' later)\n"
        "  --bolm PATH       daemon binary (default: bolm beside this program)\n"
        "  --modemsim PATH   simulated modem binary (default: modemsim_pty beside this program)\n"
        "  --quiet           do not print events as they come\n"
        "  --show-log        print system-log lines as they come\n"
        "Without SCRIPT, commands are read from standard input; 'help' lists them.\n"
        "A script stops at its first failed command and the program then exits 1.\n");
}

bool read_line(std::istream &in, std::string &line, bool from_terminal)
{
    if (!from_terminal) {
        return static_cast<bool>(std::getline(in, line));
    }
    // At the terminal the wait is cut into short polls, so Ctrl-C ends the session cleanly.
    while (!stop_requested) {
        // Descriptor 0 is what std::cin reads, and this branch is reached only when there is no
        // script. A timeout returns 0 and a signal returns -1, and both lead back to the loop's
        // test of the flag.
        struct pollfd p = {0, POLLIN, 0};
        int r = poll(&p, 1, 200);
        if (r > 0) {
            // End of input (Ctrl-D) also counts as readable, so it lands here too; getline then
            // fails and the session ends.
            return static_cast<bool>(std::getline(in, line));
        }
    }
    return false;
}
} // namespace

int main(int argc, char **argv)
{
    simapp::options opts;
    std::string script;
    bool show_log = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the word after an option and moves i onto it, so the loop's own ++i steps past it.
        // With "--modems 4 x", i goes from 1 to 2 here and the next round looks at "x".
        auto value = [&](const char *name) -> const char * {
            if (i + 1 >= argc) {
                fprintf(stderr, "%s needs a value\n", name);
                exit(2);
            }
            return argv[++i];
        };
        if (a == "--modems") {
            opts.modems = atoi(value("--modems"));
        } else if (a == "--root") {
            opts.root = value("--root");
        } else if (a == "--keep") {
            opts.keep_root = true;
        } else if (a == "--scale") {
            opts.time_scale = atof(value("--scale"));
        } else if (a == "--pdu") {
            opts.pdu_mode = true;
        } else if (a == "--no-combine") {
            opts.combine_send = false;
        } else if (a == "--log-level") {
            opts.log_level = atoi(value("--log-level"));
        } else if (a == "--sim-number") {
            opts.sim_number = value("--sim-number");
        } else if (a == "--no-daemons") {
            opts.start_daemons = false;
        } else if (a == "--bolm") {
            opts.bolm_binary = value("--bolm");
        } else if (a == "--modemsim") {
            opts.modemsim_binary = value("--modemsim");
        } else if (a == "--quiet") {
            opts.echo = false;
        } else if (a == "--show-log") {
            show_log = true;
        } else if (a == "--help" || a == "-h") {
            usage();
            // Asking for help is a success and exits 0; an unknown option or a second script name
            // prints the same text but exits 2.
            return 0;
        } else if (!a.empty() && a[0] != '-' && script.empty()) {
            script = a;
        } else {
            usage();
            return 2;
        }
    }
    opts.echo_syslog = show_log;

    // The empty braces zero the structure, so sa_flags lacks SA_RESTART and a blocking poll
    // returns when a signal arrives instead of being resumed.
    struct sigaction sa {
    };
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(s, &sa, nullptr);
    }
    // Writing to a pipe whose reader has gone, such as the control input of a dead simulated
    // modem, then returns an error instead of ending this program.
    signal(SIGPIPE, SIG_IGN);

    std::ifstream script_file;
    if (!script.empty()) {
        // Opened before the appliance is built, so a script that cannot be read ends the program
        // with 2 before anything is created or started.
        script_file.open(script);
        if (!script_file) {
            fprintf(stderr, "appliance: cannot read %s\n", script.c_str());
            return 2;
        }
    }

    int status = 0;
    {
        simapp::appliance app(opts);
        if (!app.start()) {
            fprintf(stderr, "appliance: %s\n", app.error().c_str());
            return 1;
        }
        simapp::interpreter interp(app);
        interp.set_echo_state(opts.echo, show_log);
        // Commands piped into standard input count as a script: no greeting, and the first failure
        // ends the run.
        bool from_terminal = script.empty() && isatty(0);
        std::istream &in = script.empty() ? std::cin : script_file;
        if (from_terminal) {
            printf("appliance ready in %s; 'help' lists the commands\n", app.root().c_str());
            fflush(stdout);
        }
        std::string line;
        int line_no = 0;
        while (!stop_requested && read_line(in, line, from_terminal)) {
            ++line_no;
            simapp::command_result r = interp.run(line);
            if (r == simapp::command_result::COMMAND_QUIT) {
                break;
            }
            if (r == simapp::command_result::COMMAND_FAILED) {
                fprintf(stdout, "FAILED (line %d: %s): %s\n", line_no, line.c_str(),
                        interp.last_error().c_str());
                fflush(stdout);
                // A failed command typed at the terminal is only reported and the session goes on.
                if (!from_terminal) {
                    status = 1;
                    break;
                }
            }
        }
        if (stop_requested) {
            // 130 is the shell's convention for Ctrl-C (128 + 2), used here for SIGTERM and SIGHUP
            // as well. A failure already recorded keeps its 1, for example when the signal made a
            // script's wait fail.
            status = status != 0 ? status : 130;
        }
        // The destructor stops every daemon and simulated modem this program started and
        // removes what it created.
    }
    return status;
}
