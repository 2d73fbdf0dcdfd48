// The receive side's part of the modem link: which of its units takes a pushed message, a
// storage announcement, what the modem pushed during a wait, and the storage check after an
// initialisation.
#pragma once

// Registers the receive handlers and duties with the modem link. Called once at start-up,
// before the first exchange with the modem (and by every test that receives).
void receive_register_with_modem_link();
