// File references and reading and deleting a file's data.
//
// The file reference is 80 bytes: the file's absolute path in UTF-8, padded
// with zero bytes. A script server makes one with
// path.encode().ljust(80, b"\0"). A path of 80 bytes or more, or a relative
// path, has no file reference.
//
// Error results are Linux errno values (positive), or kForkEofErr.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include <cstdint>
#include <string>

inline constexpr size_t kFSRefSize = 80;

struct FSRef {
  unsigned char hidden[kFSRefSize];
};

// A short read: the file ended before the count asked for.
inline constexpr int kForkEofErr = -39;

// The reference of an existing file at the absolute path. False (and *ref
// zeroed) when the path is relative, 80 bytes or longer, or names nothing.
bool FSRefMakePath(const char* path, FSRef* ref);

// The path a reference holds: false when it holds no NUL-terminated absolute
// path. Whether the file exists is found out when it is opened.
bool FSRefGetPath(const FSRef& ref, std::string* path);

// The path of a file URL given as UTF-8 text: "file:///p", "file://localhost/p"
// (percent escapes decoded), or a plain absolute path. False for any other
// scheme or host, a bad escape, an escaped NUL, or a relative path.
bool FileURLGetPath(const std::string& url, std::string* path);

// An open data fork: a regular file opened for reading, with the identity
// (device and inode) of the file that was opened, and the folder it was
// opened in (held open) with its name there, so that deleting it later
// names it in that very folder whatever has been renamed above it.
struct ForkRef {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  int dirFd = -1;
  std::string name;
};

// Opens the regular file at path for reading. A symbolic link at the name is
// not followed (ELOOP), and the open does not wait (a FIFO cannot stall
// it). 0 or an errno (EISDIR, EINVAL for anything that is not a regular
// file); on failure *fork holds nothing open.
int FSOpenFork(const std::string& path, ForkRef* fork);

// The file does not lie inside the folder it must be in.
inline constexpr int kNotInFolderErr = -1301;

// FSOpenFork for a file that must lie inside folder (ResolveInFolder
// decides from the path as it reads). The folder is opened once and the file
// reached beneath it without following any link and without leaving it
// (FileOpenDirBeneath), so a folder on the way that is exchanged for a link
// after the check gives ELOOP (or ENOENT), never a file elsewhere.
// kNotInFolderErr, or as FSOpenFork.
int FSOpenForkInFolder(const std::string& path, const std::string& folder, ForkRef* fork);
int FSGetForkSize(const ForkRef& fork, int64_t* size);
// Reads count bytes from the fork's current mark. *actual gets the bytes
// read; kForkEofErr when the file ended first, or an errno.
int FSReadFork(const ForkRef& fork, size_t count, void* buffer, size_t* actual);
void FSCloseFork(ForkRef* fork);
// 0 or an errno.
int FSDeleteObject(const std::string& path);

// The name no longer names the file that was opened.
inline constexpr int kNotForkFileErr = -1302;

// Deletes the open fork's file by its name in the folder it was opened in,
// only when that name still names it (same device and inode; a link there
// is not it). Call it before the fork is closed. 0, kNotForkFileErr, or an
// errno (ENOENT: nothing there).
int FSDeleteForkFile(const ForkRef& fork);

// For a file that must lie inside folder: the path with its folder part
// resolved (every link, "." and ".." taken away, as realpath does) and its
// last name kept as it is, so that a link there still counts as a link when
// the file is opened. True, and that path in *resolved, when its folder is
// the resolved folder or lies below it; false (*resolved empty) when it lies
// elsewhere, when either cannot be resolved, or when the path does not end
// in a name ("/", ".", "..").
bool ResolveInFolder(const std::string& path, const std::string& folder, std::string* resolved);
