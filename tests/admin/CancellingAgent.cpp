// A polkit authentication agent for the tests that answers every dialog the way a user's Cancel
// button does (polkit's "Cancelled" error). Registered for one process:
//
//   admin_cancelling_agent PID
//
// Prints "registered" once polkit knows it and, for each dialog, what the dialog would show
// ("message=<text>" and one "detail <key>=<value>" line per detail) and then
// "cancelled <action>".
#include <sdbus-c++/sdbus-c++.h>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "platform/polkit/Authority.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    auto subject = veldrin::polkit::subjectOf(std::stoi(argv[1]));
    if (!subject) return 2;
    try {
        auto bus = sdbus::createSystemBusConnection();
        const std::string path = "/dev/veldrin/test/CancellingAgent";
        auto object = sdbus::createObject(*bus, path);
        using Identity = sdbus::Struct<std::string, std::map<std::string, sdbus::Variant>>;
        object->registerMethod("BeginAuthentication")
            .onInterface("org.freedesktop.PolicyKit1.AuthenticationAgent")
            .implementedAs([](const std::string& action, const std::string& message,
                              const std::string&, const std::map<std::string, std::string>& details,
                              const std::string&, const std::vector<Identity>&) {
                std::cout << "message=" << message << "\n";
                for (const auto& [key, value] : details) {
                    std::cout << "detail " << key << "=" << value << "\n";
                }
                std::cout << "cancelled " << action << std::endl;
                throw sdbus::Error("org.freedesktop.PolicyKit1.Error.Cancelled",
                                   "dismissed by the user");
            });
        object->registerMethod("CancelAuthentication")
            .onInterface("org.freedesktop.PolicyKit1.AuthenticationAgent")
            .implementedAs([](const std::string&) {});
        object->finishRegistration();
        std::map<std::string, sdbus::Variant> process;
        process["pid"] = sdbus::Variant(static_cast<std::uint32_t>(subject->pid));
        process["start-time"] = sdbus::Variant(static_cast<std::uint64_t>(subject->startTime));
        auto authority = sdbus::createProxy(*bus, "org.freedesktop.PolicyKit1",
                                            "/org/freedesktop/PolicyKit1/Authority");
        authority->callMethod("RegisterAuthenticationAgent")
            .onInterface("org.freedesktop.PolicyKit1.Authority")
            .withArguments(Identity(std::string("unix-process"), process), std::string("C"), path);
        std::cout << "registered" << std::endl;
        bus->enterEventLoop();
    } catch (const sdbus::Error& e) {
        std::cout << "error " << e.getName() << ": " << e.getMessage() << std::endl;
        return 1;
    }
    return 0;
}
