// Writes or reads an account's keychain item as a program with its own entitlements would:
//   keychain_probe write <account> <json>
//   keychain_probe read <account>
// Prints the program's group first.
#include <cstdio>
#include <string>

#include "sftp-module/session/Keychain.h"

using namespace veldrin::sftp;

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::string command = argv[1];
    std::printf("group: %s\n", Keychain::group() ? Keychain::group()->c_str() : "none");
    if (command == "write" && argc == 4) {
        auto secret = SFTPSecret::fromJSON(argv[3]);
        if (!secret) return 2;
        return Keychain::store(*secret, argv[2]) == veldrin::keychain::Status::Success ? 0 : 1;
    }
    if (command == "read") {
        auto secret = Keychain::read(argv[2]);
        if (!secret) {
            std::printf("none\n");
        } else {
            std::printf("password %s\n", secret->password.value_or("-").c_str());
        }
        return 0;
    }
    return 2;
}
