// vosd's peer mode: the other routing engine's management daemon for tests
// (see peer_mode.cpp for the ports, the log and the scenario file).
#ifndef TAVIX_PEERS_VOSD_PEER_MODE_H
#define TAVIX_PEERS_VOSD_PEER_MODE_H

// Runs peer mode: "--log FILE" (required) and "--scenario FILE". Returns the
// exit status when the listeners cannot be set up; otherwise runs until
// killed.
int vosd_peer_main(int argc, char **argv);

#endif
