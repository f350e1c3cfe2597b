// Stub: replaced by server selection.
#include "cgisocket/cgisocket.h"

int SocketSendMessage(char*, PlistRef, const std::string&) { return 0; }
