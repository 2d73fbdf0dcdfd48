/*
 * Hands out one bound state record; binding null returns to the private one, copying nothing.
 */
#include "common-quillpost/shared_state.h"

namespace
{
quillpost_state private_state;
quillpost_state *bound = &private_state;
} // namespace

quillpost_state &quillpost()
{
    return *bound;
}

void quillpost_bind(quillpost_state *state)
{
    bound = state != nullptr ? state : &private_state;
}
