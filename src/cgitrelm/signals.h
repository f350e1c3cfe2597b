// How the gateway meets the signals a web server sends a CGI program whose
// client has gone away.
#pragma once

// Makes SIGTERM and SIGHUP interrupt a blocking read instead of ending the
// process, and ignores SIGPIPE.
//
// lighttpd sends SIGTERM as soon as the client of a running CGI program
// disconnects, Apache after its time-out. Killed outright, the gateway would
// leave its upload temporary files, its request document and its progress
// list behind. Interrupted instead, the read of the request body fails and
// the request ends like one whose body was cut short: parse failure, usual
// clean-up, exit status 255. A response written to a web server that has
// closed the pipe fails (EPIPE) rather than killing the process before it
// removes its files. A signal that comes while nothing blocks still ends
// every later wait of the exchange (RunLoopEndWaits). Call once, first thing
// in main.
void InstallSignalHandlers(void);
