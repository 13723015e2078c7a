// A scripted SFTP version 3 server for the "sftp" subsystem of the test sshd: it speaks on
// standard input and output like sftp-server, and answers directory listings the way a broken or
// hostile server might.
//
//   scripted-sftp-server endless   READDIR answers an empty batch, for ever
//   scripted-sftp-server huge      READDIR answers 5000 new names a batch, for ever
//   scripted-sftp-server hang      STAT and LSTAT of a name with "hang" in it are never answered
//                                  (a server stuck on a hung disk); READDIR ends at once
//
// Every path is a directory (mode 0755), except names that start with "f", which are empty
// files; REALPATH gives the path back with "." resolved to "/srv"; OPENDIR, CLOSE answer with a
// handle and OK; everything else is refused with OP_UNSUPPORTED.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint8_t kInit = 1, kVersion = 2, kClose = 4, kLstat = 7, kFstat = 8, kOpendir = 11,
                  kReaddir = 12, kRealpath = 16, kStat = 17, kStatus = 101, kHandle = 102,
                  kName = 104, kAttrs = 105;
constexpr uint32_t kOk = 0, kEof = 1, kUnsupported = 8;
constexpr uint32_t kAttrSize = 1, kAttrPermissions = 4;

bool readAll(void* buffer, size_t size) {
    auto* p = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        ssize_t n = ::read(0, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool writeAll(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(1, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

struct Packet {
    std::vector<uint8_t> bytes;
    explicit Packet(uint8_t type) { bytes = {0, 0, 0, 0, type}; }
    Packet& u32(uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<uint8_t>(v >> shift));
        return *this;
    }
    Packet& u64(uint64_t v) {
        return u32(static_cast<uint32_t>(v >> 32)).u32(static_cast<uint32_t>(v));
    }
    Packet& str(const std::string& s) {
        u32(static_cast<uint32_t>(s.size()));
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    Packet& attrs(bool directory) {
        return u32(kAttrSize | kAttrPermissions).u64(0).u32(directory ? 040755 : 0100644);
    }
    bool send() {
        uint32_t length = static_cast<uint32_t>(bytes.size() - 4);
        for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(length >> (24 - 8 * i));
        return writeAll(bytes);
    }
};

uint32_t load32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

std::string firstString(const std::vector<uint8_t>& body) {
    if (body.size() < 8) return {};
    uint32_t n = load32(body.data() + 4);
    if (n > body.size() - 8) return {};
    return std::string(body.begin() + 8, body.begin() + 8 + n);
}

bool isFile(const std::string& path) {
    auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return !name.empty() && name[0] == 'f';
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "endless";
    uint64_t next = 0;
    for (;;) {
        uint8_t head[5];
        if (!readAll(head, 5)) return 0;
        uint32_t length = load32(head);
        if (length == 0 || length > (1u << 20)) return 1;
        std::vector<uint8_t> body(length - 1);
        if (!body.empty() && !readAll(body.data(), body.size())) return 0;
        const uint8_t type = head[4];
        if (type == kInit) {
            if (!Packet(kVersion).u32(3).send()) return 0;
            continue;
        }
        if (body.size() < 4) return 1;
        const uint32_t id = load32(body.data());
        const std::string path = firstString(body);
        bool ok = true;
        switch (type) {
            case kRealpath: {
                std::string resolved = path.empty() || path == "." ? "/srv" : path;
                ok = Packet(kName).u32(id).u32(1).str(resolved).str(resolved).attrs(true).send();
                break;
            }
            case kStat:
            case kLstat:
                if (mode == "hang" && path.find("hang") != std::string::npos) break;
                [[fallthrough]];
            case kFstat:
                ok = Packet(kAttrs).u32(id).attrs(!isFile(path)).send();
                break;
            case kOpendir:
                ok = Packet(kHandle).u32(id).str("dir").send();
                break;
            case kClose:
                ok = Packet(kStatus).u32(id).u32(kOk).str("").str("").send();
                break;
            case kReaddir: {
                Packet name(kName);
                if (mode == "hang") {
                    ok = Packet(kStatus).u32(id).u32(kEof).str("").str("").send();
                    break;
                }
                if (mode == "huge") {
                    name.u32(id).u32(5000);
                    for (int i = 0; i < 5000; ++i) {
                        std::string n = "f" + std::to_string(next++);
                        name.str(n).str(n).attrs(false);
                    }
                } else {
                    name.u32(id).u32(0);
                }
                ok = name.send();
                break;
            }
            default:
                ok = Packet(kStatus)
                         .u32(id)
                         .u32(kUnsupported)
                         .str("nicht unterstuetzt")
                         .str("")
                         .send();
                break;
        }
        if (!ok) return 0;
    }
}
