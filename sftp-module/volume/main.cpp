// veldrin-sftp: the file-system module. Mounts one sftp:// resource through FUSE.
//
//   veldrin-sftp --probe URL              tells whether the module can mount the URL (checks the
//                                         URL only; the server is not contacted)
//   veldrin-sftp [-f] [-o OPTS] [--report-fd N] URL MOUNTPOINT
//
// Without -f it returns once the volume is mounted (like mount) and keeps serving in the
// background; with -f it stays in the foreground. An activation failure is reported with one
// line that says what to do, and the process exits with the error's code. With --report-fd the
// outcome is also written to that descriptor as one line, "OK <mountpoint>" or
// "ERR <code> <message>", for a program that starts the module.
#include <fcntl.h>
#include <malloc.h>
#include <pwd.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/errors/Errno.h"
#include "platform/fuse/FuseHost.h"
#include "platform/i18n/Language.h"
#include "platform/keychain/Store.h"
#include "platform/log/Log.h"
#include "platform/mounts/VolumeRecord.h"
#include "sftp-module/session/AccountKey.h"
#include "sftp-module/session/Keychain.h"
#include "sftp-module/volume/ResourceURL.h"
#include "sftp-module/volume/SFTPFileSystem.h"

namespace {

using veldrin::i18n::Language;
namespace err = veldrin::err;
namespace fs = veldrin::fs;
namespace sftp = veldrin::sftp;

bool english() {
    return veldrin::i18n::languageFromEnvironment() == Language::English;
}

std::string quoted(const std::string& s) {
    return english() ? "\"" + s + "\"" : "„" + s + "“";
}

// When the keyring cannot be asked at all: which part is missing and how to start it.
std::optional<std::string> keyringProblem() {
    switch (veldrin::keychain::availability()) {
        case veldrin::keychain::Availability::NoSessionBus:
            return english() ? "No D-Bus session bus can be reached (DBUS_SESSION_BUS_ADDRESS), so "
                               "the credentials cannot be read; a desktop session has one, "
                               "otherwise start one with \"dbus-run-session -- bash\"."
                             : "Kein D-Bus-Sitzungsbus erreichbar (DBUS_SESSION_BUS_ADDRESS), "
                               "also sind die Zugangsdaten nicht lesbar; in einer grafischen "
                               "Sitzung gibt es ihn, sonst einen starten mit "
                               "„dbus-run-session -- bash“.";
        case veldrin::keychain::Availability::NoSecretService:
            return english() ? "No Secret Service (keyring) runs on the session bus, so the "
                               "credentials cannot be read; start one with "
                               "\"gnome-keyring-daemon --start --components=secrets\"."
                             : "Auf dem Sitzungsbus läuft kein Secret Service (Schlüsselbund), "
                               "also sind die Zugangsdaten nicht lesbar; starten mit "
                               "„gnome-keyring-daemon --start --components=secrets“.";
        case veldrin::keychain::Availability::Available:
            break;
    }
    return std::nullopt;
}

// The source of a Veldrin volume mounted on the folder, from the kernel's mount table.
std::optional<std::string> veldrinVolumeOn(const std::string& folder) {
    auto decoded = [](const std::string& field) {
        std::string out;
        for (std::size_t i = 0; i < field.size(); ++i) {
            if (field[i] == '\\' && i + 3 < field.size()) {
                out.push_back(static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8)));
                i += 3;
            } else {
                out.push_back(field[i]);
            }
        }
        return out;
    };
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    std::optional<std::string> found;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point, word;
        fields >> id >> parent >> device >> root >> point;
        while (fields >> word && word != "-") {
        }
        std::string type, source;
        fields >> type >> source;
        // The last mount on the folder is the one that is seen there.
        if (decoded(point) == folder) {
            found = type == "fuse.veldrinsftp" ? std::optional(decoded(source)) : std::nullopt;
        }
    }
    return found;
}

// A detached module has no terminal: without journald its log lines go to
// $XDG_STATE_HOME/veldrin/veldrin-sftp.log (default ~/.local/state/...), 1 MiB and one older file.
void logToStateFile() {
    std::string state;
    if (const char* dir = std::getenv("XDG_STATE_HOME"); dir && dir[0] == '/') {
        state = dir;
    } else {
        const char* home = std::getenv("HOME");
        passwd* entry = home && *home ? nullptr : ::getpwuid(::getuid());
        std::string base = home && *home ? home : entry && entry->pw_dir ? entry->pw_dir : "";
        if (base.empty()) return;
        state = base + "/.local/state";
    }
    std::error_code ec;
    std::filesystem::create_directories(state + "/veldrin", ec);
    veldrin::log::logToFile(state + "/veldrin/veldrin-sftp.log", 1024 * 1024);
}

// One line that tells the user what went wrong and what to do about it.
std::string failureMessage(int code, const sftp::ResourceURL& url) {
    const std::string account =
        sftp::accountKey(url.connectionUser(), url.host.value_or(""), url.connectionPort());
    const std::string login = quoted("veldrin login " + url.absoluteString);
    const std::string trust = quoted("veldrin trust " + url.absoluteString);
    switch (code) {
        case err::kEAUTH:
            if (auto problem = keyringProblem()) return *problem;
            return english() ? "No usable credentials for " + account +
                                   " (missing, locked keyring, or refused by the server). "
                                   "Store them with " +
                                   login + "."
                             : "Keine gültigen Zugangsdaten für " + account +
                                   " (keine hinterlegt, Schlüsselbund gesperrt oder vom Server "
                                   "abgelehnt). Hinterlegen mit " +
                                   login + ".";
        case err::kENEEDAUTH: {
            std::string offered = "?";
            std::optional<std::string> trusted;
            if (auto secret = sftp::Keychain::read(account); secret && secret->offeredHostKey) {
                offered = *secret->offeredHostKey;
                trusted = secret->hostKey;
            }
            if (trusted && *trusted != offered) {
                // A key was trusted and the server now offers another: loud, as ssh is.
                const std::string server = *url.host + ":" + std::to_string(url.connectionPort());
                return english()
                           ? "WARNING: the host key of " + server +
                                 " has CHANGED! Trusted: " + *trusted +
                                 ", offered now: " + offered +
                                 ". This may be an attack (someone posing as the server), or the "
                                 "server has a new key. Check with its administrator before "
                                 "trusting the new key with " +
                                 trust + "."
                           : "WARNUNG: Der Serverschlüssel von " + server +
                                 " hat sich GEÄNDERT! Vertraut: " + *trusted +
                                 ", jetzt angeboten: " + offered +
                                 ". Das kann ein Angriff sein (jemand gibt sich als der Server "
                                 "aus) oder der Server hat einen neuen Schlüssel. Erst beim "
                                 "Betreiber prüfen, dann dem neuen Schlüssel mit " +
                                 trust + " vertrauen.";
            }
            return english() ? "The host key of " + *url.host + " is not trusted: " + offered +
                                   ". Check it, then trust it with " + trust + "."
                             : "Der Serverschlüssel von " + *url.host +
                                   " ist nicht vertrauenswürdig: " + offered +
                                   ". Prüfen und dann mit " + trust + " bestätigen.";
        }
        case err::kEHOSTUNREACH:
            return english()
                       ? "The server " + *url.host + ":" + std::to_string(url.connectionPort()) +
                             " cannot be reached. Check the address and the network."
                       : "Der Server " + *url.host + ":" + std::to_string(url.connectionPort()) +
                             " ist nicht erreichbar. Adresse und Netzwerk prüfen.";
        case err::kENOENT:
            return english() ? "The folder " + quoted(url.path) +
                                   " does not exist on the server. Check the path in the URL."
                             : "Der Ordner " + quoted(url.path) +
                                   " existiert auf dem Server nicht. Pfad in der URL prüfen.";
        default:
            return (english() ? "Mounting failed: " : "Einbinden fehlgeschlagen: ") +
                   err::describe(code) + " (" + err::name(code) + ")";
    }
}

// Where the outcome goes: the parent waiting for it (when daemonising), the program that started
// us (--report-fd), and the user's terminal (in the foreground).
struct Reporter {
    int parentFd = -1;
    int reportFd = -1;
    bool toTerminal = false;

    void send(const std::string& line) {
        for (int* fd : {&parentFd, &reportFd}) {
            if (*fd < 0) continue;
            std::string text = line + "\n";
            ssize_t ignored = ::write(*fd, text.data(), text.size());
            (void)ignored;
            ::close(*fd);
            *fd = -1;
        }
    }
    void ok(const std::string& mountPoint) { send("OK " + mountPoint); }
    int fail(int code, const std::string& message) {
        if (toTerminal) std::cerr << "veldrin-sftp: " << message << "\n";
        send("ERR " + std::to_string(code) + " " + message);
        return code;
    }
    // Ends the process after a failure once the volume exists: its tasks may still be letting go
    // of the connection on their threads, which must not race the libraries' exit handlers.
    [[noreturn]] void failAndExit(int code, const std::string& message) {
        fail(code, message);
        std::cout.flush();
        std::cerr.flush();
        std::_Exit(code);
    }
};

// Without -f: the parent waits for the child's outcome line and exits with its code, so the
// command returns once the volume is mounted. Forking happens before any thread exists.
int waitForChild(int readFd, pid_t child) {
    std::string line;
    char c;
    while (::read(readFd, &c, 1) == 1 && c != '\n') line += c;
    ::close(readFd);
    if (line.rfind("OK ", 0) == 0) return 0;
    if (line.rfind("ERR ", 0) == 0) {
        std::size_t space = line.find(' ', 4);
        int code = std::atoi(line.substr(4, space - 4).c_str());
        std::cerr << "veldrin-sftp: " << (space == std::string::npos ? "" : line.substr(space + 1))
                  << "\n";
        return code > 0 && code < 256 ? code : 1;
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    std::cerr << "veldrin-sftp: "
              << (english() ? "the module ended without mounting"
                            : "das Modul endete, ohne einzubinden")
              << "\n";
    return 1;
}

std::string kProbeNote() {
    return english() ? "(only the URL was checked; the server was not contacted)"
                     : "(nur die URL wurde geprüft; der Server wurde nicht kontaktiert)";
}

int probe(const std::string& text) {
    sftp::SFTPExtension extension;
    auto resource = std::make_shared<fs::GenericURLResource>(text);
    int rc = 1;
    extension.fileSystem()->probeResource(
        resource, fs::Reply<fs::ProbeResult, fs::OptionalError>(
                      "probeResource", [&](fs::ProbeResult result, fs::OptionalError) {
                          if (result.kind == fs::ProbeResult::Kind::Usable) {
                              std::cout << (english() ? "usable: name " : "verwendbar: Name ")
                                        << *result.name
                                        << (english() ? ", container " : ", Container ")
                                        << result.containerID->uuid.uuidString() << "\n"
                                        << kProbeNote() << "\n";
                              rc = 0;
                          } else {
                              std::cout << (english() ? "not recognised" : "nicht erkannt") << "\n"
                                        << kProbeNote() << "\n";
                              rc = 1;
                          }
                      }));
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    // Every thread that ever allocates would otherwise get a malloc arena of its own (up to eight
    // per core), each keeping the peak of what that thread once held. A few shared arenas keep
    // the memory of a burst of tasks small and let malloc_trim give it back.
    ::mallopt(M_ARENA_MAX, 2);
    // Fixed thresholds instead of glibc's sliding ones: after a large block is freed, glibc
    // raises both to up to 32 and 64 MiB, and the free space at the top of a thread's arena below
    // that is kept for good (malloc_trim does not shrink those arenas). Blocks above 4 MiB (a
    // large listing's array) get pages of their own, returned when freed.
    ::mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
    CLI::App app{english() ? "Mounts an SFTP server folder as a local volume and returns once it "
                             "is mounted; \"fusermount3 -u MOUNTPOINT\" ends it. Credentials and "
                             "the trusted host key come from the keyring (\"veldrin login URL\")."
                           : "Bindet einen Ordner eines SFTP-Servers als lokales Volume ein und "
                             "kehrt zurück, sobald es eingehängt ist; „fusermount3 -u "
                             "EINHÄNGEORDNER“ beendet es. Zugangsdaten und vertrauter "
                             "Serverschlüssel kommen aus dem Schlüsselbund („veldrin login URL“).",
                 "veldrin-sftp"};
    app.footer(english() ? "Log: journald when it runs, else (in the background) "
                           "$XDG_STATE_HOME/veldrin/veldrin-sftp.log (default "
                           "~/.local/state/veldrin/veldrin-sftp.log)."
                         : "Protokoll: journald, wenn er läuft, sonst (im Hintergrund) "
                           "$XDG_STATE_HOME/veldrin/veldrin-sftp.log (vorgegeben "
                           "~/.local/state/veldrin/veldrin-sftp.log).");
    app.set_version_flag("--version", std::string("veldrin-sftp ") + VELDRIN_VERSION,
                         english() ? "Print the version and exit" : "Version ausgeben und beenden");
    std::string probeURL, url, mountPoint;
    bool foreground = false, debug = false;
    std::vector<std::string> options;
    int reportFd = -1;
    app.add_option("--probe", probeURL,
                   english() ? "Only tell whether the URL can be mounted; checks the URL alone, "
                               "without contacting the server"
                             : "Nur prüfen, ob die URL eingebunden werden kann; prüft nur die "
                               "URL, ohne den Server zu kontaktieren");
    app.add_option("url", url, "sftp://[user@]host[:port][/path]");
    app.add_option("mountpoint", mountPoint, english() ? "Folder to mount on" : "Einhängeordner");
    app.add_flag("-f,--foreground", foreground,
                 english() ? "Stay in the foreground" : "Im Vordergrund bleiben");
    app.add_flag("-d,--debug", debug,
                 english() ? "Show every kernel request" : "Jede Kernel-Anfrage anzeigen");
    // One value per -o (repeatable): a vector option would otherwise also swallow the URL and
    // the mount point that follow it.
    app.add_option("-o", options, english() ? "Mount options" : "Einhängeoptionen")
        ->allow_extra_args(false);
    app.add_option("--report-fd", reportFd,
                   english() ? "Write the outcome to this descriptor"
                             : "Ergebnis auf diesen Deskriptor schreiben");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << "veldrin-sftp: " << e.what() << "\n";
        return 2;
    }
    if (!probeURL.empty()) return probe(probeURL);
    if (url.empty() || mountPoint.empty()) {
        std::cerr << "veldrin-sftp: "
                  << (english() ? "a URL and a mount point are needed (see --help)"
                                : "URL und Einhängeordner werden gebraucht (siehe --help)")
                  << "\n";
        return 2;
    }
    if (reportFd >= 0 && ::fcntl(reportFd, F_GETFD) < 0) {
        std::cerr << "veldrin-sftp: --report-fd " << reportFd
                  << (english() ? " is not an open descriptor" : " ist kein offener Deskriptor")
                  << "\n";
        return 2;
    }
    auto parsed = sftp::ResourceURL::parse(url);
    Reporter reporter{-1, reportFd, true};
    if (!parsed || !parsed->host || !parsed->scheme ||
        ::strcasecmp(parsed->scheme->c_str(), "sftp") != 0) {
        return reporter.fail(
            err::kEINVAL, english() ? "not an sftp URL with a host: " + url +
                                          " (the form is sftp://[user@]host[:port][/path])"
                                    : "keine sftp-URL mit Server: " + url +
                                          " (die Form ist sftp://[Benutzer@]Host[:Port][/Pfad])");
    }
    char resolved[PATH_MAX];
    if (::realpath(mountPoint.c_str(), resolved) == nullptr) {
        return reporter.fail(err::kENOENT, (english() ? "mount point does not exist: "
                                                      : "Einhängeordner existiert nicht: ") +
                                               mountPoint);
    }
    mountPoint = resolved;
    if (auto mounted = veldrinVolumeOn(mountPoint)) {
        return reporter.fail(
            err::kEBUSY, english()
                             ? mountPoint + " already has a Veldrin volume mounted (" + *mounted +
                                   "); unmount it first with \"fusermount3 -u " + mountPoint + "\"."
                             : "In " + mountPoint +
                                   " ist bereits ein Volume von Veldrin eingehängt (" + *mounted +
                                   "); erst aushängen mit „fusermount3 -u " + mountPoint + "“.");
    }
    // Without the declaration beside the executable there is no keychain group, and the
    // credentials stored by veldrin are not found.
    if (std::error_code ec; !std::filesystem::exists(sftp::Keychain::entitlementsPath(), ec)) {
        return reporter.fail(err::kEAUTH,
                             (english() ? "this program has no declaration beside it ("
                                        : "neben diesem Programm fehlt seine Deklaration (") +
                                 sftp::Keychain::entitlementsPath().string() +
                                 (english() ? "), so it cannot find Veldrin's credentials; use "
                                              "the installed veldrin-sftp (scripts/install.sh)."
                                            : "), also findet es die Zugangsdaten von Veldrin "
                                              "nicht; bitte das installierte veldrin-sftp "
                                              "verwenden (scripts/install.sh)."));
    }

    if (!foreground) {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) return reporter.fail(err::kEIO, "pipe");
        pid_t child = ::fork();
        if (child < 0) return reporter.fail(err::kEIO, "fork");
        if (child > 0) {
            ::close(pipeFds[1]);
            if (reportFd >= 0) ::close(reportFd);
            return waitForChild(pipeFds[0], child);
        }
        ::close(pipeFds[0]);
        reporter.parentFd = pipeFds[1];
        reporter.toTerminal = false;  // the parent prints
    }

    sftp::SFTPExtension extension;
    veldrin::fuse::FuseHost host(extension.fileSystem(),
                                 std::make_shared<fs::GenericURLResource>(url));
    if (auto e = host.probeAndLoad()) {
        reporter.failAndExit(e->code(), failureMessage(e->code(), *parsed));
    }
    if (auto e = host.activate()) {
        reporter.failAndExit(e->code(), failureMessage(e->code(), *parsed));
    }
    // Before the mount exists, so that a signal can never leave a mount nobody serves.
    host.installSignalHandlers();
    veldrin::fuse::MountOptions mountOptions;
    mountOptions.options = options;
    mountOptions.debug = debug;
    if (auto e = host.mount(mountPoint, mountOptions)) {
        host.deactivate();
        reporter.failAndExit(e->code(), (english() ? "cannot mount on " : "Einhängen in ") +
                                            mountPoint + (english() ? ": " : " fehlgeschlagen: ") +
                                            e->description());
    }
    // The record that tells the agent this volume is served by the module (and by which
    // process), written before the outcome is reported so that it is there when the caller looks.
    const std::string type = "fuse." + mountOptions.subtype;
    const auto device = veldrin::mounts::mountDevice(mountPoint, type);
    const pid_t self = ::getpid();
    if (!device || !veldrin::mounts::writeRecord(*device, self)) {
        std::cerr << "veldrin-sftp: "
                  << (english() ? "could not record the volume; the agent will not find it"
                                : "Volume konnte nicht vermerkt werden; der Agent findet es nicht")
                  << "\n";
    }
    reporter.ok(mountPoint);
    if (!foreground) {
        veldrin::fuse::FuseHost::detachFromTerminal();
        logToStateFile();
    }
    int rc = host.loop();
    if (device) veldrin::mounts::eraseRecord(*device, self);
    host.deactivate();
    return rc == 0 ? 0 : 1;
}
