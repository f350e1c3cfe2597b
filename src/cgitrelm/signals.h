// How the gateway meets the signals a web server sends a CGI program whose
// client has gone away.
#pragma once

// Makes SIGTERM, SIGHUP, SIGINT, SIGQUIT and SIGALRM end the request instead
// of the process, and ignores SIGPIPE.
//
// lighttpd sends SIGTERM as soon as the client of a running CGI program
// disconnects, Apache after its time-out; some servers set an alarm before
// they start the program, and the alarm outlives exec. Killed outright, the
// gateway would leave its upload temporary files, its request document and
// its progress list behind. Caught instead, the signal ends the read of the
// request body, whether it interrupts a read or comes between two: the
// request ends like one whose body was cut short (parse failure, usual
// clean-up, exit status 255). A signal that comes after the body was read
// ends the wait in progress and every wait still to come (service discovery
// and the exchange), as its time limit would: the handler sets the one fact
// "the request is ending" (platform/request_ending.h). A response written
// to a web server that has closed the pipe fails (EPIPE) rather than killing
// the process before it removes its files. Call once, first thing in main.
void InstallSignalHandlers(void);
