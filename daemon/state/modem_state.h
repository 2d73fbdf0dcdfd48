// The one process-wide record of the daemon. Each group is written by the unit named in its
// comment; every other unit only reads it. A test resets everything with reset_modem_state().
#pragma once
#include <netinet/in.h>
#include <signal.h>
#include <sys/un.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "common-quillpost/shared_state.h"
#include "daemon/state/job_record.h"
#include "daemon/state/kept_parts.h"
#include "daemon/state/outbox_ring.h"
#include "daemon/state/reader_buffer.h"

// Stored messages whose datagram the SMS server did not take: read again by index a minute
// later, well before the next sweep would list them.
constexpr int stored_retry_slots = 32;
constexpr int stored_retry_pause_s = 60;
struct stored_retry_list {
    int index[stored_retry_slots] = {};
    int location[stored_retry_slots] = {};
    int count = 0;
    time_t next_try_s = 0;
};

struct serial_settings_record {
    char device[52] = "";
    int baud_rate = 0;
    int data_bits = 0;
    int stop_bits = 0;
    char flow_control[20] = "";
    char parity[24] = "";
};

constexpr int init_command_count = 9;

struct process_state {
    // core/main: identity, descriptors, timers, rates
    char global_ttySX[50] = "";
    uint8_t modem_index = 0;
    int number_of_modems = -1;
    int ttyfd = 0;
    int commfd = 0;
    int unix_sockfd = -1;
    int max_fd = 0;
    time_t last_sweep_time = 0;
    time_t last_rate_update_time = 0;
    time_t disabled_since = 0;
    uint32_t sent_in_period = 0;
    uint32_t recv_in_period = 0;
    int send_rate = 0;
    int recv_rate = 0;

    // common-quillpost: cached log level and tokenizer position
    quillpost_state shared{};

    // core/smsserver
    sockaddr_in commfd_addr{};
    sockaddr_un smsserver_addr{};

    // modem/sim_status
    uint8_t modem_enabled = 0;
    uint8_t free_announced = 0;
    uint8_t reinit_on_ready = 0;
    char sim_status[32] = "Disabled - No SIM";
    int ld_fifo_fd = 0;
    // when a failed reopen of the FIFO was last logged (logged at most once a minute)
    time_t ld_fifo_reopen_logged_s = 0;
    bool ld_fifo_reopen_failing = false;
    // The modem's state line is owed after a write the FIFO did not take; which one the load
    // distributor took since its last loss ('F' "free:N", 'f' the SIGUSR2 answer's free form,
    // 'b' "busy:N", 0 none), and whether "free:N" reached it in this life.
    bool ld_fifo_state_owed = false;
    char ld_fifo_state_told = 0;
    bool ld_fifo_free_taken = false;
    int shm_status_id = -1;
    char *shm_status = nullptr;
    size_t shm_status_size = 0;
    int shm_aux_id = -1;
    char *shm_aux = nullptr;

    // core/stats
    char sigVal[100] = "0";
    int smsCount = 0;

    // modem/at_exchange, modem/reset
    uint8_t tty_busy = 0;

    // modem/serial_port: whether the port went away (its number then holds a placeholder
    // until it is opened again), and when it was last tried
    serial_settings_record serial_settings{};
    uint8_t port_closed = 0;
    time_t port_reopen_tried = 0;

    // modem/modem_init: the two command lists end with a null entry; three entries of each
    // point at the run-time slots below.
    const char *init_modem_commands[init_command_count + 1] = {};
    char init_modem_cmgf_command[64] = "";
    char init_modem_csms_command[64] = "";
    char init_modem_cnmi_command[64] = "";
    const char *init_commands[init_command_count + 1] = {};
    char init_cmgf_command[64] = "";
    char init_csms_command[64] = "";
    char init_cnmi_command[64] = "";
    char message_format_command[64] = "";
    int pdu_mode_status_config = 0;
    int pdu_mode_status = 0;
    int pdu_combine_send = 0;
    // 1: parts of a received long message are kept and handed on joined; the time after
    // which a message still missing parts is handed on as it stands
    int pdu_combine_receive = 0;
    int combine_receive_timeout_s = 600;
    // init command runs under way (a run may reset, and a reset runs them again)
    int init_commands_runs = 0;
    // 1: a pause that waits for the modem's answer ends once the answer is whole
    int fast_dialogue = 0;

    // modem/signal_pacing
    char signal_strength_cmd[50] = "AT+CSQ";

    // modem/reset: character sets (0 PCCP437, 1 GSM, 2 HEX); runs of the user init strings
    // (every reset and re-initialisation), so a submission knows its settings were undone
    int user_enctype = 0;
    int modem_enctype = 0;
    // modem/reset: the character set the modem shows texts in (the numbers above; 3 another),
    // by the daemon's own AT+CSCS since the modem last restarted; the reader frames by it
    int modem_charset = 0;
    unsigned modem_setups = 0;

    // receive, sendqueue submission
    int intake_allowed = 1;
    // modem/modem_init: when the routing of new messages is set again after a pushed message
    // went unacknowledged (0: not due)
    time_t routing_restore_at = 0;
    // modem/modem_init: the modem refused AT+CSDH=1, so in text mode its pushes would come
    // without their length; routing stays off until it takes the command
    int full_header_refused = 0;
    // modem/reset, modem/sim_status: the reset is past its first setup command, and the modem
    // announced a restart (+WIND: 0 or 1) since: what the reset set is lost
    int reset_setting_up = 0;
    int setup_lost = 0;
    // core/reset, core/sim_status: a "+WIND: 4" came since the reset's own command, so the
    // initialisation need not wait for it
    int sim_ready_since_reset = 0;
    // modem/modem_init, core/sim_status: the modem answers the AT+WIND=9 of a re-initialisation
    // with a "+WIND: 4" of its own, which is no reason for another one
    int ready_answer_owed = 0;
    // modem/modem_init: the answer not yet read when the run ended is owed until then; 0
    // while the run goes on or the answer is read but not yet handled
    time_t ready_answer_due_by = 0;

    // sendqueue/number_check
    int max_dial_digits = 0;

    // receive/receive_stored_sms
    char cmti_queue[512] = "";
    int sweep_in_progress = 0;
    int reading_location = 1;

    // receive/receive_stored_sms: messages kept in storage for a server that did not take them
    stored_retry_list stored_retry{};

    // modem/modem_reader: modem output not yet consumed, unsolicited units waiting
    modem_reader_state reader{};

    // receive/concat_store: parts of long messages not yet whole
    kept_parts_state kept_parts;

    // receive: text of a received message decoded from HEX mode
    char hex_decode_buffer[281] = "";

    // sendqueue
    sendqueue_list sendqueue;
    // Job files whose job ended but whose lines could not yet be dropped from the job list
    // (a full or read-only /var/run): every later rewrite drops them too.
    std::vector<std::string> job_list_pending;
    int front_recipients_done = 0;
    int last_span_pdu_ref = 4;
    int sendqueue_jobs = 0;
    size_t sendqueue_bytes = 0;
    bool queue_full_logged = false;
    time_t queue_full_logged_at = 0;

    // sendqueue/outbox: job outcomes a peer has not taken yet, and when they were last tried
    outbox_ring fifo_outbox{};
    outbox_ring server_outbox{};
    time_t outbox_tried_s = 0;
};

extern process_state modem_state;

// Restores every field to its initial value (and binds the shared code's state to it);
// the command lists are rebuilt by the initialisation unit.
void reset_modem_state();
