#include "cgitrelm/globals.h"

std::string dirPath;
PlistRef theConfigDict = nullptr;
bool pDebug = false;
int pRawBody = 0;
bool pIsProgressBar = false;
bool pAllHeaders = false;
bool writedate = true;
std::optional<std::string> rawbody;
std::string PBurl;
int noverspace = 0;
const char* const pIDProgressBar = "Progressbar";
