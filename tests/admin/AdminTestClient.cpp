// A client of the admin daemon for the tests, run as a separate process (as root or as a test
// user). It prints what it saw, one "key=value" line each:
//
//   admin_test_client version
//   admin_test_client perform OPERATION [--form self|none|pid:N|bytes:N] [--ask] [--wait]
//                     [--twice] [--target TARGET] [PATH...]
//
// --form names whose authorization is sent: this process (default), none (empty), another
// process, or N bytes of this process's form. --ask sends the request the way the agent does
// (AdminClient: the right asked for with a dialog, given up after the answer; "released=yes|no");
// --wait waits for a line on standard input before that, so that a test can register its
// authentication agent for this process. --twice then sends the request once more with a form
// of this process, without asking again ("code2=").
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "helper/admin/AdminClient.h"
#include "platform/polkit/Authority.h"
#include "shared/AdminProtocol.h"

using namespace veldrin;

namespace {

void print(const std::string& key, const std::string& value) {
    std::cout << key << "=" << value << std::endl;
}

std::vector<std::uint8_t> formFor(const std::string& kind) {
    if (kind == "none") return {};
    pid_t pid = ::getpid();
    std::size_t size = polkit::kExternalFormSize;
    if (kind.rfind("pid:", 0) == 0) pid = std::stoi(kind.substr(4));
    if (kind.rfind("bytes:", 0) == 0) size = std::stoul(kind.substr(6));
    auto subject = polkit::subjectOf(pid);
    if (!subject) return {};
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
        bool ask = false, wait = false, twice = false;
        std::vector<std::string> target, paths;
        for (std::size_t i = 2; i < args.size(); ++i) {
            if (args[i] == "--form" && i + 1 < args.size()) {
                formKind = args[++i];
            } else if (args[i] == "--ask") {
                ask = true;
            } else if (args[i] == "--wait") {
                wait = true;
            } else if (args[i] == "--twice") {
                twice = true;
            } else if (args[i] == "--target" && i + 1 < args.size()) {
                target.push_back(args[++i]);
            } else {
                paths.push_back(args[i]);
            }
        }
        auto send = [&](const std::string& suffix) {
            std::int32_t code = 0;
            std::vector<std::string> message;
            proxy->callMethod("perform")
                .onInterface(protocol::kAdminInterface)
                .withTimeout(std::chrono::seconds(60))
                .withArguments(operation, paths, target, formFor(formKind))
                .storeResultsTo(code, message);
            print("code" + suffix, std::to_string(code));
            print("message" + suffix, message.empty() ? "(none)" : message.front());
        };
        if (!ask) {
            send("");
            return 0;
        }
        print("pid", std::to_string(::getpid()));
        if (wait) {
            std::string line;
            std::getline(std::cin, line);
        }
        admin::AdminClient client(*bus);
        std::optional<std::string> targetValue;
        if (!target.empty()) targetValue = target.front();
        client.perform(operation, paths, targetValue,
                       [](std::int32_t code, std::optional<std::string> message) {
                           print("code", std::to_string(code));
                           print("message", message.value_or("(none)"));
                       });
        print("released", client.released() ? "yes" : "no");
        if (twice) send("2");
        return 0;
    } catch (const sdbus::Error& e) {
        print("error", e.getName());
        return 1;
    }
}
