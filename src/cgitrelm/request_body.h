// The edges of the request body that the parsers never see: a body the web
// server passes without a length, and what is left of a body once the reply
// has been written.
#pragma once

// True when the request announces a body by Transfer-Encoding (any value in
// HTTP_TRANSFER_ENCODING) but CONTENT_LENGTH is unset or empty. Such a body
// has no length the gateway could read it by: busybox httpd passes a chunked
// body still chunked and without a length, nginx without request buffering
// passes an empty CONTENT_LENGTH. Parsing it as an empty body would hand the
// script server an empty form and the client a success. Instead this answers
// "Status: 411 Length Required" with a short text body on standard output and
// logs one line; the caller then ends the request without contacting the
// script server. False (nothing written) for every other request.
bool RefuseBodyWithoutLength(void);

// True when the request announces a body that no part of the gateway reads:
// any body but a POST form (URL-encoded or multipart) and a text/xml body,
// which the request document takes, and, with the setting "body", any body
// but a GET's, which the parsing library keeps in a file. The caller drains it before the exchange
// (DrainRequestBody): a web server that writes the whole body before it reads
// the reply (Apache's mod_cgi, fcgiwrap) would otherwise never take a reply
// larger than a pipe buffer, and the request would hang until a time limit.
bool BodyIsNeverRead(void);

// Reads and discards what is left of the request body on standard input:
// CONTENT_LENGTH (the largest body the gateway takes when there is no
// CONTENT_LENGTH) less what the parse already took (cgiBodyTaken), so a body
// read to its end ends the process at once even while the web server holds
// the pipe open. Stops at the end of the input, a read error, a request
// to end the process (SIGTERM, SIGHUP), or when no byte arrives for
// kDrainIdleSeconds. Standard output is flushed first. Only the first call of
// a process reads anything.
//
// A CGI program may leave its body unread, but fcgiwrap turns the finished
// reply into an error when the program exits before taking a body larger
// than a pipe buffer (the space check's refusal, a body type the gateway does
// not parse). Nothing is done when standard input is not a pipe: a file or
// terminal never holds up its writer, and a socket the server handed over
// would hold bytes that are not the body's. Changes neither the exit status
// nor anything the script server receives.
void DrainRequestBody(void);
