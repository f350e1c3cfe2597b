// The server link: chooses the script server, sends the request descriptor,
// and writes the reply to standard output.
#pragma once

#include <string>

#include "platform/plist.h"

// temp: path of the saved request document; theDict: the settings; xml: the
// serialised document. Returns 0 on success, else a non-zero status.
int SocketSendMessage(char* temp, PlistRef theDict, const std::string& xml);
