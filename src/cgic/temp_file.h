// The parsing library's temporary files: uploads, the body file and the
// uploads a capture file restores, all named and made one way.
#pragma once

#include <string>

// Makes a new temporary file "cgic" plus six letters or digits in
// cgicTempDir, readable by the script server (possibly another user) and
// written by nobody else (0644). The legacy build puts a "/" between
// cgicTempDir (which ends with one) and the name, so its paths hold a
// doubled "/". 0 with *fd open for reading and writing and *path its name,
// or an errno (*fd -1, *path empty, nothing left).
int cgicCreateTempFile(int* fd, std::string* path);
