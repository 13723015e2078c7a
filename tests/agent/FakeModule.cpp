// A stand-in for the module executable, for tests of the agent's mount path that must not
// depend on a server: it keeps the module's command line and report contract and mounts a small
// read-only FUSE file system (a folder "sub" and a file "file") with the resource URL as source
// and "veldrinsftp" as type, and records itself as the volume's server like the module does.
//
//   fake-veldrin-sftp [-f] [--report-fd N] URL MOUNTPOINT
//
// The URL's host chooses the behaviour: "refused" reports "ERR 80 ...", "silent" ends without a
// report, anything else mounts. Each start appends a line to $VELDRIN_FAKE_MODULE_LOG if set.
#define FUSE_USE_VERSION 35
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/mounts/VolumeRecord.h"

namespace {

const char kContent[] = "fake content\n";

int getattr(const char* path, struct stat* st, fuse_file_info*) {
    std::memset(st, 0, sizeof *st);
    std::string p = path;
    if (p == "/" || p == "/sub") {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
    } else if (p == "/file" || p == "/sub/file") {
        st->st_mode = S_IFREG | 0644;
        st->st_nlink = 1;
        st->st_size = sizeof kContent - 1;
    } else {
        return -ENOENT;
    }
    return 0;
}

int readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
            fuse_readdir_flags) {
    std::string p = path;
    if (p != "/" && p != "/sub") return -ENOENT;
    fill(buf, ".", nullptr, 0, fuse_fill_dir_flags{});
    fill(buf, "..", nullptr, 0, fuse_fill_dir_flags{});
    if (p == "/") fill(buf, "sub", nullptr, 0, fuse_fill_dir_flags{});
    fill(buf, "file", nullptr, 0, fuse_fill_dir_flags{});
    return 0;
}

int open(const char* path, fuse_file_info*) {
    std::string p = path;
    return p == "/file" || p == "/sub/file" ? 0 : -ENOENT;
}

int read(const char*, char* buf, size_t size, off_t offset, fuse_file_info*) {
    size_t length = sizeof kContent - 1;
    if (static_cast<size_t>(offset) >= length) return 0;
    size_t n = std::min(size, length - static_cast<size_t>(offset));
    std::memcpy(buf, kContent + offset, n);
    return static_cast<int>(n);
}

std::string hostOf(const std::string& url) {
    auto start = url.find("://");
    if (start == std::string::npos) return {};
    start += 3;
    auto end = url.find_first_of("/:", start);
    std::string authority =
        url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    auto at = authority.rfind('@');
    return at == std::string::npos ? authority : authority.substr(at + 1);
}

void report(int fd, const std::string& line) {
    if (fd < 0) return;
    std::string text = line + "\n";
    if (::write(fd, text.data(), text.size()) < 0) std::perror("report");
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    bool foreground = false;
    int reportFd = -1;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-f") {
            foreground = true;
        } else if (arg == "--report-fd" && i + 1 < argc) {
            reportFd = std::atoi(argv[++i]);
        } else if (arg == "-o" && i + 1 < argc) {
            ++i;
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2) {
        std::fprintf(stderr, "usage: fake-veldrin-sftp [-f] [--report-fd N] URL MOUNTPOINT\n");
        return 2;
    }
    const std::string& url = positional[0];
    const std::string& mountPoint = positional[1];
    if (const char* log = std::getenv("VELDRIN_FAKE_MODULE_LOG")) {
        std::ofstream(log, std::ios::app) << url << " " << mountPoint << "\n";
    }
    std::string host = hostOf(url);
    if (host == "refused") {
        report(reportFd, "ERR 80 Zugangsdaten fehlen");
        return 1;
    }
    if (host == "silent") return 1;

    fuse_operations ops{};
    ops.getattr = getattr;
    ops.readdir = readdir;
    ops.open = open;
    ops.read = read;
    std::string options = "fsname=" + url + ",subtype=veldrinsftp,ro";
    std::vector<char*> args = {argv[0], const_cast<char*>("-o"), options.data()};
    fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(args.size()), args.data());
    fuse* fs = fuse_new(&fargs, &ops, sizeof ops, nullptr);
    fuse_opt_free_args(&fargs);  // fuse_new keeps what it needs
    if (!fs) {
        report(reportFd, "ERR 5 fuse_new failed");
        return 1;
    }
    if (fuse_mount(fs, mountPoint.c_str()) != 0) {
        report(reportFd, "ERR 5 mount failed");
        fuse_destroy(fs);
        return 1;
    }
    if (fuse_daemonize(foreground ? 1 : 0) != 0) {
        report(reportFd, "ERR 5 detach failed");
        fuse_unmount(fs);
        fuse_destroy(fs);
        return 1;
    }
    // The module's record of the volume, as the real module writes it; left out when
    // VELDRIN_FAKE_MODULE_NO_RECORD is set (a look-alike that is not the module).
    auto device = veldrin::mounts::mountDevice(mountPoint, "fuse.veldrinsftp");
    if (device && !std::getenv("VELDRIN_FAKE_MODULE_NO_RECORD")) {
        veldrin::mounts::writeRecord(*device, ::getpid());
    }
    report(reportFd, "OK " + mountPoint);
    int rc = fuse_loop(fs);
    if (device) veldrin::mounts::eraseRecord(*device, ::getpid());
    fuse_unmount(fs);
    fuse_destroy(fs);
    return rc == 0 ? 0 : 1;
}
