// What the appliance's parts share: constants and small helpers.
#pragma once
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace simapp::detail
{

constexpr int status_key_proj = 99;
constexpr int aux_key_proj = 9;
constexpr size_t aux_segment_size = 5;
constexpr size_t pid_record_size = 20;
constexpr int tick_ms = 100;
constexpr size_t max_events = 400000;
constexpr size_t datagram_size = 65536;
constexpr double kill_grace_s = 3;
// The command ports are fixed, so two appliances on one machine would fight over them.
// Every appliance holds this lock for its lifetime; a second one waits for the first.
constexpr const char *port_lock_path = "/tmp/bolm-command-ports.lock";
constexpr double port_lock_wait_s = 600;

int64_t mono_ns();
bool write_whole_file(const std::string &path, const std::string &content, mode_t mode = 0644);
bool read_whole_file(const std::string &path, std::string &out);
std::string severity_name(int priority);
// True when nobody holds the command port (a daemon left over from elsewhere would take the
// datagrams meant for ours).
bool port_is_free(int port);
bool take_port_lock();
void drop_port_lock();
// Set by interrupt_waits().
extern volatile sig_atomic_t interrupted;

} // namespace simapp::detail
