// State that the shared code keeps between calls. The host program owns the instance
// (the daemon embeds it in its process record) and binds it once; until then a private
// instance is used.
#pragma once
#include <ctime>

struct quillpost_state {
    int configured_log_level = 3;
    time_t log_level_read_time = 0;
    char *strtok_str_position = nullptr;
};

quillpost_state &quillpost();
void quillpost_bind(quillpost_state *state);
