// Readiness and status for a service manager that started the daemon with NOTIFY_SOCKET set
// (a systemd unit of Type=notify). Without NOTIFY_SOCKET every call does nothing, so the
// daemon behaves exactly as on the appliance.
#pragma once

// Sends one notification datagram, such as "READY=1" or "STATUS=...", to NOTIFY_SOCKET (a path,
// or "@name" for the abstract namespace). Never blocks. Returns 1 when sent, 0 when no
// socket is set, -1 when the socket is unusable or the send failed.
int sd_notify_send(const char *state);

// "STATUS=" and the text.
int sd_notify_status(const char *text);

// "READY=1" with the text as STATUS=: start-up is done and the main loop runs.
int sd_notify_ready(const char *text);
