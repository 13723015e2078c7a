// The kernel's operations, one short function each, and the table libfuse calls them through.
//
//   Operations.cpp           the table, init, forget, attributes, links' targets, statfs,
//                            extended attributes
//   NameOperations.cpp       lookup and the operations on names: create, remove, rename, link
//   FileOperations.cpp       open, create-and-open, read, write, release, fsync
//   DirectoryOperations.cpp  opendir, readdir, readdirplus, releasedir
#pragma once

#include <fuse_lowlevel.h>

namespace veldrin::fuse {

// The readahead asked for at INIT. The kernel caps it at the device's read_ahead_kb, which
// mount() raises to match.
inline constexpr unsigned kMaxReadahead = 1u << 20;

fuse_lowlevel_ops makeOperations();

void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name);
void opMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t);
void opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode);
void opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name);
void opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name);
void opSymlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name);
void opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
              const char* newname, unsigned int flags);
void opLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname);

void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi);
void opRead(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi);
void opWrite(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t off,
             fuse_file_info* fi);
void opFlush(fuse_req_t req, fuse_ino_t, fuse_file_info*);
void opRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi);
void opFsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info*);

void opOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void opReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
void opReaddirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
void opReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi);

}  // namespace veldrin::fuse
