/*
 * Defines the link's shared state once, starting null or off.
 */
#include "cgisocket/globals.h"

PlistRef theConfigDict = nullptr;
RunLoopSource* sourceSocket = nullptr;
bool pStreaming = false;
