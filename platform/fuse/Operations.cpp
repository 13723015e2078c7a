#include "platform/fuse/Operations.h"

#include <sys/statvfs.h>
#include <sys/xattr.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/fuse/Answers.h"
#include "platform/fuse/Conversions.h"

namespace veldrin::fuse {

namespace {

// The largest write the kernel hands over in one request.
constexpr unsigned kMaxWrite = 1u << 20;
// Readahead and asynchronous direct I/O requests the kernel keeps outstanding at once.
constexpr unsigned kMaxBackground = 64;
constexpr unsigned kCongestionThreshold = 48;

// Attribute namespaces that belong to kernel features this file system does not have: POSIX
// ACLs ("system.posix_acl_access" and "_default") and security modules ("security.*"). Storing
// them would only pretend: a mode set through an ACL would never be applied. Refused the way a
// Linux file system without handlers for them refuses them, so that tools fall back to chmod.
bool unsupportedAttributeName(const char* name) {
    return std::strncmp(name, "system.", 7) == 0 || std::strncmp(name, "security.", 9) == 0;
}

void opInit(void* userdata, fuse_conn_info* conn) {
    // Reads of one file may be in flight together (readahead runs beside the reader).
    if (conn->capable & FUSE_CAP_ASYNC_READ) conn->want |= FUSE_CAP_ASYNC_READ;
    // Listings hand out entries with attributes, which saves a lookup per name.
    if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
    if (conn->capable & FUSE_CAP_READDIRPLUS_AUTO) conn->want |= FUSE_CAP_READDIRPLUS_AUTO;
    // Lookups and listings in one directory may run at the same time: without this the kernel
    // runs them one after another behind a lock that no signal breaks, and a lookup waiting for
    // the server holds every other caller in that directory, unkillable.
    if (conn->capable & FUSE_CAP_PARALLEL_DIROPS) {
        conn->want |= FUSE_CAP_PARALLEL_DIROPS;
        static_cast<Core*>(userdata)->wantsParallelDirops.store(true);
    }
    // Drop cached pages when fresh attributes show another size or modification time.
    if (conn->capable & FUSE_CAP_AUTO_INVAL_DATA) conn->want |= FUSE_CAP_AUTO_INVAL_DATA;
    // No write-back cache: with it the kernel acknowledges write() before the volume has the
    // data, and an error of the later write-back (a lost connection, a full disk on the
    // server) reaches nobody. Every write goes to the volume before write() returns.
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    // The kernel truncates with a setattr before open; the volume has no O_TRUNC of its own.
    conn->want &= ~FUSE_CAP_ATOMIC_O_TRUNC;
    conn->max_write = kMaxWrite;
    // The same limit as the mount option, which libfuse also wants stated here.
    const std::uint32_t maxRead = static_cast<Core*>(userdata)->maxRead;
    if (maxRead != 0) conn->max_read = maxRead;
    conn->max_readahead = kMaxReadahead;
    conn->max_background = kMaxBackground;
    conn->congestion_threshold = kCongestionThreshold;
}

void opForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
    coreOf(req).forget(ino, nlookup);
    fuse_reply_none(req);
}

void opForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    Core& core = coreOf(req);
    for (size_t i = 0; i < count; ++i) core.forget(forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
}

// ---- Attributes ----

int getAttributes(fuse_req_t req, fuse_ino_t ino) {
    fs::ItemPtr item;
    if (int e = itemOf(req, ino, item)) return e;
    getAttributesAndReply(makeToken(req), item);
    return 0;
}

void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    refuseIf(req, getAttributes(req, ino));
}

// The change a setattr asks for, in the volume's terms.
fs::SetAttributesRequest changeFor(const struct stat& attr, int toSet) {
    fs::SetAttributesRequest request;
    if (toSet & FUSE_SET_ATTR_MODE) request.setMode(attr.st_mode);
    if (toSet & FUSE_SET_ATTR_UID) request.setUID(attr.st_uid);
    if (toSet & FUSE_SET_ATTR_GID) request.setGID(attr.st_gid);
    if (toSet & FUSE_SET_ATTR_SIZE) request.setSize(static_cast<std::uint64_t>(attr.st_size));
    if (toSet & FUSE_SET_ATTR_ATIME_NOW) {
        request.setAccessTime(now());
    } else if (toSet & FUSE_SET_ATTR_ATIME) {
        request.setAccessTime(fromTimespec(attr.st_atim));
    }
    if (toSet & FUSE_SET_ATTR_MTIME_NOW) {
        request.setModifyTime(now());
    } else if (toSet & FUSE_SET_ATTR_MTIME) {
        request.setModifyTime(fromTimespec(attr.st_mtim));
    }
    if (toSet & FUSE_SET_ATTR_CTIME) request.setChangeTime(fromTimespec(attr.st_ctim));
    return request;
}

int setAttributes(fuse_req_t req, fuse_ino_t ino, const struct stat& attr, int toSet) {
    fs::ItemPtr item;
    if (int e = itemOf(req, ino, item)) return e;
    auto request = std::make_shared<fs::SetAttributesRequest>(changeFor(attr, toSet));
    auto token = makeToken(req);
    token->core().volume->setAttributes(
        *request, item,
        replyFor<std::optional<fs::ItemAttributes>, fs::OptionalError>(
            token, "setAttributes",
            [token, item, request](std::optional<fs::ItemAttributes> attributes,
                                   fs::OptionalError error) {
                // The item is gone on the server, removed beside the mount while the kernel
                // still knows its name. ESTALE makes the kernel look the name up again and go on
                // with what it finds: chmod or truncate by name then fail with ENOENT, and
                // open(O_CREAT|O_TRUNC), whose truncation comes here, creates the file afresh.
                // (ftruncate of a file descriptor answers ESTALE, as on NFS.)
                if (error && error->code() == err::kENOENT) {
                    return token->error(ESTALE);
                }
                if (error) return token->fail(*error);
                // A change the volume did not take care of must not look like a success.
                std::uint64_t ignored = request->validMask() & ~request->consumedAttributes();
                if (ignored != 0) {
                    logger().error("Attribute %ld nicht geaendert",
                                   static_cast<std::int64_t>(ignored));
                    return token->error(EOPNOTSUPP);
                }
                if (attributes) return replyAttributes(token, *attributes);
                getAttributesAndReply(token, item);
            }));
    return 0;
}

void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info*) {
    refuseIf(req, setAttributes(req, ino, *attr, toSet));
}

int readLink(fuse_req_t req, fuse_ino_t ino) {
    fs::ItemPtr item;
    if (int e = itemOf(req, ino, item)) return e;
    auto token = makeToken(req);
    token->core().volume->readSymbolicLink(
        item,
        unlessFailed<std::optional<fs::FileName>>(
            token, "readSymbolicLink", [token](std::optional<fs::FileName> contents) {
                if (!contents) return token->error(EIO);
                std::string text = contents->bytes();
                token->send([&](fuse_req_t r) { return fuse_reply_readlink(r, text.c_str()); });
            }));
    return 0;
}

void opReadlink(fuse_req_t req, fuse_ino_t ino) {
    refuseIf(req, readLink(req, ino));
}

// ---- The volume as a whole ----

void replyStatistics(const TokenPtr& token, const fs::StatFSResult& result) {
    Core& core = token->core();
    fs::VolumeSupportedCapabilities capabilities = core.volume->supportedVolumeCapabilities();
    struct statvfs st {};
    st.f_bsize = result.blockSize != 0 ? result.blockSize : 4096;
    st.f_frsize = st.f_bsize;
    if (!capabilities.doesNotSupportVolumeSizes) {
        st.f_blocks = result.totalBlocks;
        st.f_bfree = result.freeBlocks;
        st.f_bavail = result.availableBlocks;
        st.f_files = result.totalFiles;
        st.f_ffree = result.freeFiles;
        st.f_favail = result.freeFiles;
    }
    std::uint64_t nameMax = static_cast<std::uint64_t>(core.maximumNameLength);
    if (result.nameMax != 0 && result.nameMax < nameMax) nameMax = result.nameMax;
    st.f_namemax = static_cast<unsigned long>(nameMax);
    token->send([&](fuse_req_t r) { return fuse_reply_statfs(r, &st); });
}

void opStatfs(fuse_req_t req, fuse_ino_t) {
    auto token = makeToken(req);
    token->core().volume->fetchVolumeStatistics(replyFor<fs::StatFSResult>(
        token, "volumeStatistics",
        [token](fs::StatFSResult result) { replyStatistics(token, result); }));
}

// ---- Extended attributes ----

int setXattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size,
             int flags) {
    if (unsupportedAttributeName(name)) return EOPNOTSUPP;
    fs::ItemPtr item;
    if (int e = itemOf(req, ino, item)) return e;
    if ((flags & XATTR_CREATE) && (flags & XATTR_REPLACE)) return EINVAL;
    fs::SetXattrPolicy policy = fs::SetXattrPolicy::AlwaysSet;
    if (flags & XATTR_CREATE) policy = fs::SetXattrPolicy::MustCreate;
    if (flags & XATTR_REPLACE) policy = fs::SetXattrPolicy::MustReplace;
    std::vector<std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(value),
                                    reinterpret_cast<const std::uint8_t*>(value) + size);
    auto token = makeToken(req);
    token->core().volume->setXattr(fs::FileName::fromBytes(name), std::move(bytes), item, policy,
                                   statusReply(token, "setXattr"));
    return 0;
}

void opSetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size,
                int flags) {
    refuseIf(req, setXattr(req, ino, name, value, size, flags));
}

// getxattr and listxattr: size 0 asks for the length; a buffer too small gives ERANGE.
void replySized(const TokenPtr& token, size_t size, const std::string& bytes) {
    if (size == 0) {
        token->send([&](fuse_req_t r) { return fuse_reply_xattr(r, bytes.size()); });
    } else if (bytes.size() > size) {
        token->error(ERANGE);
    } else {
        token->send([&](fuse_req_t r) { return fuse_reply_buf(r, bytes.data(), bytes.size()); });
    }
}

int getXattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
    if (unsupportedAttributeName(name)) return EOPNOTSUPP;
    fs::ItemPtr item;
    if (int e = itemOf(req, ino, item)) return e;
    auto token = makeToken(req);
    token->core().volume->getXattr(
        fs::FileName::fromBytes(name), item,
        unlessFailed<std::optional<std::vector<std::uint8_t>>>(
            token, "getXattr", [token, size](std::optional<std::vector<std::uint8_t>> value) {
                std::string bytes;
                if (value) bytes.assign(value->begin(), value->end());
                replySized(token, size, bytes);
            }));
    return 0;
}

void opGetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
    refuseIf(req, getXattr(req, ino, name, size));
}

int listXattrs(fuse_req_t req, fuse_ino_t ino, size_t size) {
    fs::ItemPtr item;
    if (int e = itemOf(req, ino, item)) return e;
    auto token = makeToken(req);
    token->core().volume->listXattrs(
        item,
        unlessFailed<std::optional<std::vector<fs::FileName>>>(
            token, "listXattrs", [token, size](std::optional<std::vector<fs::FileName>> names) {
                std::string list;
                if (names) {
                    for (const auto& n : *names) {
                        list += n.bytes();
                        list.push_back('\0');
                    }
                }
                replySized(token, size, list);
            }));
    return 0;
}

void opListxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
    refuseIf(req, listXattrs(req, ino, size));
}

int removeXattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
    if (unsupportedAttributeName(name)) return EOPNOTSUPP;
    fs::ItemPtr item;
    if (int e = itemOf(req, ino, item)) return e;
    auto token = makeToken(req);
    token->core().volume->setXattr(fs::FileName::fromBytes(name), std::nullopt, item,
                                   fs::SetXattrPolicy::Delete, statusReply(token, "setXattr"));
    return 0;
}

void opRemovexattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
    refuseIf(req, removeXattr(req, ino, name));
}

}  // namespace

fuse_lowlevel_ops makeOperations() {
    fuse_lowlevel_ops ops{};
    ops.init = opInit;
    ops.lookup = opLookup;
    ops.forget = opForget;
    ops.forget_multi = opForgetMulti;
    ops.getattr = opGetattr;
    ops.setattr = opSetattr;
    ops.readlink = opReadlink;
    ops.mknod = opMknod;
    ops.mkdir = opMkdir;
    ops.unlink = opUnlink;
    ops.rmdir = opRmdir;
    ops.symlink = opSymlink;
    ops.rename = opRename;
    ops.link = opLink;
    ops.open = opOpen;
    ops.create = opCreate;
    ops.read = opRead;
    ops.write = opWrite;
    ops.flush = opFlush;
    ops.release = opRelease;
    ops.fsync = opFsync;
    ops.opendir = opOpendir;
    ops.readdir = opReaddir;
    ops.readdirplus = opReaddirplus;
    ops.releasedir = opReleasedir;
    ops.statfs = opStatfs;
    ops.setxattr = opSetxattr;
    ops.getxattr = opGetxattr;
    ops.listxattr = opListxattr;
    ops.removexattr = opRemovexattr;
    return ops;
}

}  // namespace veldrin::fuse
