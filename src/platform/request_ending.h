// "The request is ending": one fact for the whole process, set when the web
// server asks the gateway to stop (its signal handler calls EndRequest) and
// checked by everything that waits for the client or the network: the run
// loop before and during every wait, every read of the request body, and the
// DNS-SD waits, which are run-loop waits. Once set it stays set: every wait
// still to come ends at once, as its time limit would.
#pragma once

#include <csignal>

// The fact itself. Defined in this header (an inline variable) so that the
// parsing library, which other programs link without the platform library,
// can check it; nothing outside EndRequest writes it.
inline volatile std::sig_atomic_t gRequestEnding = 0;

// True once EndRequest has been called.
inline bool RequestEnding() { return gRequestEnding != 0; }

// Makes the descriptor of RequestEndingFd. Call once, before a signal
// handler may call EndRequest; without it (or when no pipe can be made) a
// wait already started ends only by the EINTR of its system call.
void PrepareRequestEnding(void);

// Sets the fact and makes RequestEndingFd readable for good. Safe to call
// from a signal handler, and from any thread: a signal may land on a thread
// of a library (the DNS-SD worker) rather than on the one that waits, whose
// wait then ends through the descriptor, not through EINTR.
void EndRequest(void);

// A descriptor that becomes readable when the request is ending and stays
// so; every poll(2) wait includes it. -1 before PrepareRequestEnding.
int RequestEndingFd(void);

// The write end of that descriptor's pipe (-1 before PrepareRequestEnding),
// for a signal handler that needs a descriptor every read of which fails.
int RequestEndingWriteFd(void);
