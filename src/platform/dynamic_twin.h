// The statically linked gateway and its dynamically linked twin.
//
// The gateway is started for every request, and loading and relocating
// shared libraries is most of a small request's cost, so the programs are
// linked statically. A static program cannot load a library with dlopen:
// the few requests that need one (a binary config.plist read with libplist,
// the DNS-SD module) are handed whole to the twin, the same program linked
// dynamically, by replacing the process with it before any of the request
// has been read or anything written.
#pragma once

#include <string>
#include <vector>

namespace twin {

// Absolute paths where a file of the gateway's own install is looked for,
// in order: next to the program (the build tree, or an install that keeps
// everything in one folder), the install layout relative to the program
// (bin/ and lib/cgirelay/), then the configured install folder.
std::vector<std::string> Candidates(const char* name);

// Called by the static program's entry: the twin's file name and the
// arguments to start it with. Until then (and always in a dynamic program)
// Static() is false and loads go ahead.
void Enable(const char* name, char** argv);

// Whether this program is the static one, which loads no library.
bool Static();

// Replaces the process with the twin, given the same arguments (argv[0]
// unchanged, so the work directory is the same) and environment. Returns
// only when that cannot be done: no twin found, the exec failed, or the
// request has already begun (after Close()); a debug line says which.
void Handoff(const char* why);

// The request is under way from here: no handoff later.
void Close();

}  // namespace twin
