/*
 * Defines the driver's shared state, with its switches off until set.
 */
#include "cgitrelm/globals.h"

std::string dirPath;
int pRawBody = 0;
bool pIsProgressBar = false;
bool pAllHeaders = false;
std::optional<std::string> rawbody;
std::string PBurl;
int noverspace = 0;
const char* const pIDProgressBar = "Progressbar";
