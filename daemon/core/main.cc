// bolm: the message daemon of one modem. Started with the modem's tty path as its last
// argument; runs until SIGTERM.
#include "daemon/core/main_loop.h"
#include "daemon/platform/platform.h"
#include "daemon/receive/receive_setup.h"

int main(int argc, char **argv)
{
    platform_init_from_env();
    receive_register_with_modem_link();
    int status = bolm_startup(argc, argv);
    if (status >= 0) {
        return status;
    }
    for (;;) {
        main_loop_pass();
    }
}
