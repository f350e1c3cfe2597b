// The request parsing library for CGI programs: the one header a program
// includes.
//
// A program built on the library defines
//     int cgiMain(void);
// and links libcgic.a and libcgic_hooks.a as one group (the two call each
// other: -Wl,--start-group -lcgic -lcgic_hooks -Wl,--end-group). The hooks
// library supplies do-nothing versions of the gateway's upload and raw-body
// hooks and, unless the program has a main of its own, a main that stores
// uploads under $TMPDIR (or /tmp) and calls EntryPoint. EntryPoint reads the request into
// the form entry list, calls cgiMain once and returns its result; the query
// functions read the form from inside cgiMain.
//
// The cookie readers, header writers and the capture file (response.h,
// capture.h) are part of the legacy library only: a program that uses them
// links libcgic_legacy.a in place of libcgic.a.
#pragma once

#include "cgic/capture.h"
#include "cgic/globals.h"
#include "cgic/hooks.h"
#include "cgic/intake.h"
#include "cgic/query.h"
#include "cgic/response.h"
