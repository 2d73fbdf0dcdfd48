// Who may act through the command port. UDP carries no sender credentials, so the sender is
// found by its socket: the local address and port of the datagram name a socket in the
// kernel's table, and that socket's owner is the sender. A deployment names the users in
// "command_port_users" of /var/config/general_conf; without that key every local user is
// taken, as the appliance always did.
#pragma once
#include <sys/socket.h>

// Reads "command_port_users" (user names or numeric ids, separated by commas or blanks).
// Root and the daemon's own user are always taken. A name that does not resolve is logged and
// left out, so a mistyped list refuses rather than lets everyone in. Called at start-up.
void command_senders_configure();

// True when a list is in force.
[[nodiscard]] bool command_senders_restricted();

// Whether a datagram from the address recvfrom gave may be acted on. Always true without a
// list. With one, only when every socket the kernel holds for that address and port belongs to
// a named user; a sender whose socket is already gone is refused. *uid gets the owner found
// (-1 when none or when several users share the port).
[[nodiscard]] bool command_sender_allowed(const struct sockaddr_storage *from, socklen_t len,
                                          long *uid);

// Whether the SMS server's socket file at path may get the daemon's datagrams: a socket
// itself (not a link, nor another kind of file) and, with a list in force, owned by root, the
// daemon's user or a named user. Without a list any owner is taken (the server's user is not
// known then). False with errno set (ELOOP, EINVAL, EPERM, or that of lstat).
[[nodiscard]] bool command_senders_server_socket_trusted(const char *path);

// Tests only: other socket tables than /proc/net/udp and /proc/net/udp6 (null: those), and
// a list set directly (null: none).
void command_senders_set_tables(const char *udp, const char *udp6);
void command_senders_set_list(const char *list);
