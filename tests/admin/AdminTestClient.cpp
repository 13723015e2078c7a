// A client of the admin daemon for the tests, run as a separate process (as root or as a test
// user). It prints what it saw, one "key=value" line each:
//
//   admin_test_client version
//   admin_test_client perform OPERATION [--form self|none|pid:N|forged:N|bytes:N]
//                     [--language de|en] [--wait] [--twice] [--parallel] [--target TARGET]
//                     [PATH...]
//
// --form names the subject the daemon is to ask polkit about: this process (default), none
// (empty), another process, another process with this process's user written into the form, or
// N bytes of this process's form. --wait prints "pid=" and waits for a line on standard input
// before sending, so that a test can register its authentication agent for this process.
// --twice sends the request once more after the answer ("code2="); --parallel sends it twice
// at the same time, each on a connection of its own ("code=" and "code2="). --relay sends it
// the way the agent does (AdminClient, this process as the subject).
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helper/agent/AdminClient.h"
#include "platform/polkit/Authority.h"
#include "shared/AdminProtocol.h"

using namespace veldrin;

namespace {

std::mutex printing;

void print(const std::string& key, const std::string& value) {
    std::lock_guard guard(printing);
    std::cout << key << "=" << value << std::endl;
}

std::vector<std::uint8_t> formFor(const std::string& kind) {
    if (kind == "none") return {};
    pid_t pid = ::getpid();
    std::size_t size = polkit::kExternalFormSize;
    if (kind.rfind("pid:", 0) == 0) pid = std::stoi(kind.substr(4));
    if (kind.rfind("forged:", 0) == 0) pid = std::stoi(kind.substr(7));
    if (kind.rfind("bytes:", 0) == 0) size = std::stoul(kind.substr(6));
    auto subject = polkit::subjectOf(pid);
    if (!subject) return {};
    if (kind.rfind("forged:", 0) == 0) subject->uid = ::geteuid();
    auto form = polkit::externalForm(*subject);
    std::vector<std::uint8_t> bytes(form.begin(), form.end());
    bytes.resize(size, 0);
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return 2;
    try {
        auto bus = sdbus::createSystemBusConnection();
        auto proxy = sdbus::createProxy(*bus, protocol::kAdminBusName, protocol::kAdminObjectPath);
        if (args[0] == "version") {
            std::string version;
            proxy->callMethod("version")
                .onInterface(protocol::kAdminInterface)
                .storeResultsTo(version);
            print("version", version);
            return 0;
        }
        if (args[0] != "perform" || args.size() < 2) return 2;
        std::string operation = args[1];
        std::string formKind = "self";
        std::string language = "en";
        bool wait = false, twice = false, parallel = false, relay = false;
        std::vector<std::string> target, paths;
        for (std::size_t i = 2; i < args.size(); ++i) {
            if (args[i] == "--form" && i + 1 < args.size()) {
                formKind = args[++i];
            } else if (args[i] == "--language" && i + 1 < args.size()) {
                language = args[++i];
            } else if (args[i] == "--wait") {
                wait = true;
            } else if (args[i] == "--twice") {
                twice = true;
            } else if (args[i] == "--parallel") {
                parallel = true;
            } else if (args[i] == "--relay") {
                relay = true;
            } else if (args[i] == "--target" && i + 1 < args.size()) {
                target.push_back(args[++i]);
            } else {
                paths.push_back(args[i]);
            }
        }
        auto send = [&](sdbus::IProxy& on, const std::string& suffix) {
            std::int32_t code = 0;
            std::vector<std::string> message;
            on.callMethod("perform")
                .onInterface(protocol::kAdminInterface)
                .withTimeout(std::chrono::seconds(90))
                .withArguments(operation, paths, target, formFor(formKind), language)
                .storeResultsTo(code, message);
            print("code" + suffix, std::to_string(code));
            print("message" + suffix, message.empty() ? "(none)" : message.front());
        };
        if (wait) {
            print("pid", std::to_string(::getpid()));
            std::string line;
            std::getline(std::cin, line);
        }
        if (relay) {
            std::optional<std::string> targetValue;
            if (!target.empty()) targetValue = target.front();
            auto self = polkit::subjectOf(::getpid());
            if (!self) return 1;
            admin::AdminClient(*bus).perform(
                operation, paths, targetValue, *self, language,
                [](err::Code code, std::optional<std::string> message) {
                    print("code", std::to_string(code.value()));
                    print("message", message.value_or("(none)"));
                });
            return 0;
        }
        if (parallel) {
            std::thread second([&] {
                try {
                    auto bus2 = sdbus::createSystemBusConnection();
                    auto proxy2 = sdbus::createProxy(*bus2, protocol::kAdminBusName,
                                                     protocol::kAdminObjectPath);
                    send(*proxy2, "2");
                } catch (const sdbus::Error& e) {
                    print("error2", e.getName());
                }
            });
            send(*proxy, "");
            second.join();
            return 0;
        }
        send(*proxy, "");
        if (twice) send(*proxy, "2");
        return 0;
    } catch (const sdbus::Error& e) {
        print("error", e.getName());
        return 1;
    }
}
