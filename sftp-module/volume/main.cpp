// veldrin-sftp: the file-system module. Mounts one sftp:// resource through FUSE.
//
//   veldrin-sftp --probe URL              tells whether the module can mount the URL (checks the
//                                         URL only; the server is not contacted)
//   veldrin-sftp [-f] [-o OPTS] [--report-fd N] URL MOUNTPOINT
//
// Without -f it returns once the volume is mounted (like mount), prints nothing on success and
// keeps serving in the background, its log lines in the journal or the log file; with -f it stays
// in the foreground and logs to the terminal. An activation failure is reported with one
// line that says what to do, and the process exits with the error's code. With --report-fd the
// outcome is also written to that descriptor as one line (shared/ModuleReport.h) for a program
// that starts the module.
#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/errors/Errno.h"
#include "platform/fuse/FuseHost.h"
#include "platform/i18n/Language.h"
#include "platform/i18n/Texts.h"
#include "platform/keychain/Store.h"
#include "platform/log/Log.h"
#include "platform/mounts/MountTable.h"
#include "platform/mounts/VolumeRecord.h"
#include "sftp-module/session/AccountKey.h"
#include "sftp-module/session/Authentication.h"
#include "sftp-module/session/Keychain.h"
#include "sftp-module/session/Prompter.h"
#include "sftp-module/session/ResourceURL.h"
#include "sftp-module/volume/SFTPFileSystem.h"
#include "sftp-module/volume/VolumeOptions.h"
#include "shared/ModuleReport.h"
#include "shared/Paths.h"

namespace {

using veldrin::i18n::Language;
namespace err = veldrin::err;
namespace fs = veldrin::fs;
namespace sftp = veldrin::sftp;

// The user-facing texts of this executable, German and English (platform/i18n); "{}" where a
// value goes.
enum class Msg {
    Quoted,
    NoSessionBus,
    NoSecretService,
    NoCredentials,
    LoginNeedsAnswer,
    PasswordRefused,
    HostKeyChanged,
    HostKeyNotTrusted,
    ServerUnreachable,
    FolderMissing,
    MountingFailed,
    EndedWithoutMounting,
    ProbeNote,
    ProbeUsable,
    ProbeNotRecognised,
    AppDescription,
    AppFooter,
    VersionOption,
    ProbeOption,
    MountPointOption,
    ForegroundOption,
    DebugOption,
    MountOptions,
    ReportFdOption,
    ArgumentsMissing,
    ReportFdNotOpen,
    NotAnSftpURL,
    MountPointMissing,
    AlreadyMounted,
    NoDeclaration,
    CannotMount,
    InvalidOption,
    NotRecorded,
};

// clang-format off
constexpr veldrin::i18n::Text<Msg> kTexts[] = {
    {Msg::Quoted, "„{}“", "\"{}\""},
    {Msg::NoSessionBus,
     "Kein D-Bus-Sitzungsbus erreichbar (DBUS_SESSION_BUS_ADDRESS), also sind die Zugangsdaten "
     "nicht lesbar; in einer grafischen Sitzung gibt es ihn, sonst einen starten mit "
     "„dbus-run-session -- bash“.",
     "No D-Bus session bus can be reached (DBUS_SESSION_BUS_ADDRESS), so the credentials cannot "
     "be read; a desktop session has one, otherwise start one with \"dbus-run-session -- bash\"."},
    {Msg::NoSecretService,
     "Auf dem Sitzungsbus läuft kein Secret Service (Schlüsselbund), also sind die Zugangsdaten "
     "nicht lesbar; starten mit „gnome-keyring-daemon --start --components=secrets“.",
     "No Secret Service (keyring) runs on the session bus, so the credentials cannot be read; "
     "start one with \"gnome-keyring-daemon --start --components=secrets\"."},
    {Msg::NoCredentials,
     "Keine gültigen Zugangsdaten für {} (keine hinterlegt, Schlüsselbund gesperrt oder vom "
     "Server abgelehnt). Hinterlegen mit {}.",
     "No usable credentials for {} (missing, locked keyring, or refused by the server). Store "
     "them with {}."},
    {Msg::LoginNeedsAnswer,
     "Der Server verlangt für {} noch: {}; niemand hat geantwortet (kein Terminal und keine "
     "Anzeige, oder die Frage wurde abgebrochen). Zugangsdaten hinterlegen mit {} oder im "
     "Terminal einhängen.",
     "For {} the server still wants: {}; nobody answered (no terminal and no display, or the "
     "question was cancelled). Store credentials with {}, or mount from a terminal."},
    {Msg::PasswordRefused,
     "Der Server hat das Passwort für {} abgelehnt. Das richtige hinterlegen mit {}.",
     "The server refused the password for {}. Store the right one with {}."},
    {Msg::HostKeyChanged,
     "WARNUNG: Der Serverschlüssel von {} hat sich GEÄNDERT! Vertraut: {}, jetzt angeboten: {}. "
     "Das kann ein Angriff sein (jemand gibt sich als der Server aus) oder der Server hat einen "
     "neuen Schlüssel. Erst beim Betreiber prüfen, dann dem neuen Schlüssel mit {} vertrauen.",
     "WARNING: the host key of {} has CHANGED! Trusted: {}, offered now: {}. This may be an "
     "attack (someone posing as the server), or the server has a new key. Check with its "
     "administrator before trusting the new key with {}."},
    {Msg::HostKeyNotTrusted,
     "Der Serverschlüssel von {} ist nicht vertrauenswürdig: {}. Prüfen und dann mit {} "
     "bestätigen.",
     "The host key of {} is not trusted: {}. Check it, then trust it with {}."},
    {Msg::ServerUnreachable,
     "Der Server {} ist nicht erreichbar. Adresse und Netzwerk prüfen.",
     "The server {} cannot be reached. Check the address and the network."},
    {Msg::FolderMissing,
     "Der Ordner {} existiert auf dem Server nicht. Pfad in der URL prüfen.",
     "The folder {} does not exist on the server. Check the path in the URL."},
    {Msg::MountingFailed, "Einbinden fehlgeschlagen: {} ({})", "Mounting failed: {} ({})"},
    {Msg::EndedWithoutMounting, "das Modul endete, ohne einzubinden",
     "the module ended without mounting"},
    {Msg::ProbeNote, "(nur die URL wurde geprüft; der Server wurde nicht kontaktiert)",
     "(only the URL was checked; the server was not contacted)"},
    {Msg::ProbeUsable, "verwendbar: Name {}, Container {}", "usable: name {}, container {}"},
    {Msg::ProbeNotRecognised, "nicht erkannt", "not recognised"},
    {Msg::AppDescription,
     "Bindet einen Ordner eines SFTP-Servers als lokales Volume ein und kehrt zurück, sobald es "
     "eingehängt ist; „fusermount3 -u EINHÄNGEORDNER“ beendet es. Zugangsdaten und vertrauter "
     "Serverschlüssel kommen aus dem Schlüsselbund („veldrin login URL“).",
     "Mounts an SFTP server folder as a local volume and returns once it is mounted; "
     "\"fusermount3 -u MOUNTPOINT\" ends it. Credentials and the trusted host key come from the "
     "keyring (\"veldrin login URL\")."},
    {Msg::AppFooter,
     "Protokoll: journald, wenn er läuft, sonst (im Hintergrund) "
     "$XDG_STATE_HOME/veldrin/veldrin-sftp.log (vorgegeben ~/.local/state/veldrin/veldrin-sftp.log).",
     "Log: journald when it runs, else (in the background) $XDG_STATE_HOME/veldrin/veldrin-sftp.log "
     "(default ~/.local/state/veldrin/veldrin-sftp.log)."},
    {Msg::VersionOption, "Version ausgeben und beenden", "Print the version and exit"},
    {Msg::ProbeOption,
     "Nur prüfen, ob die URL eingebunden werden kann; prüft nur die URL, ohne den Server zu "
     "kontaktieren",
     "Only tell whether the URL can be mounted; checks the URL alone, without contacting the "
     "server"},
    {Msg::MountPointOption, "Einhängeordner", "Folder to mount on"},
    {Msg::ForegroundOption, "Im Vordergrund bleiben", "Stay in the foreground"},
    {Msg::DebugOption, "Jede Kernel-Anfrage anzeigen", "Show every kernel request"},
    {Msg::MountOptions, "Einhängeoptionen", "Mount options"},
    {Msg::ReportFdOption, "Ergebnis auf diesen Deskriptor schreiben",
     "Write the outcome to this descriptor"},
    {Msg::ArgumentsMissing, "URL und Einhängeordner werden gebraucht (siehe --help)",
     "a URL and a mount point are needed (see --help)"},
    {Msg::ReportFdNotOpen, "--report-fd {} ist kein offener Deskriptor",
     "--report-fd {} is not an open descriptor"},
    {Msg::NotAnSftpURL,
     "keine sftp-URL mit Server: {} (die Form ist sftp://[Benutzer@]Host[:Port][/Pfad])",
     "not an sftp URL with a host: {} (the form is sftp://[user@]host[:port][/path])"},
    {Msg::MountPointMissing, "Einhängeordner existiert nicht: {}",
     "mount point does not exist: {}"},
    {Msg::AlreadyMounted,
     "In {} ist bereits ein Volume von Veldrin eingehängt ({}); erst aushängen mit "
     "„fusermount3 -u {}“.",
     "{} already has a Veldrin volume mounted ({}); unmount it first with "
     "\"fusermount3 -u {}\"."},
    {Msg::NoDeclaration,
     "neben diesem Programm fehlt seine Deklaration ({}), also findet es die Zugangsdaten von "
     "Veldrin nicht; bitte das installierte veldrin-sftp verwenden (scripts/install.sh).",
     "this program has no declaration beside it ({}), so it cannot find Veldrin's credentials; "
     "use the installed veldrin-sftp (scripts/install.sh)."},
    {Msg::CannotMount, "Einhängen in {} fehlgeschlagen: {}", "cannot mount on {}: {}"},
    {Msg::InvalidOption,
     "ungültige Option {} (request_timeout: Sekunden, max_entries: Anzahl, channels: 1 bis 8)",
     "invalid option {} (request_timeout: seconds, max_entries: a count, channels: 1 to 8)"},
    {Msg::NotRecorded, "Volume konnte nicht vermerkt werden; der Agent findet es nicht",
     "could not record the volume; the agent will not find it"},
};
// clang-format on

// The text in the language of the user's locale.
std::string text(Msg msg, std::initializer_list<std::string_view> args = {}) {
    static const Language language = veldrin::i18n::languageFromEnvironment();
    return veldrin::i18n::translate(kTexts, msg, language, args);
}

std::string quoted(const std::string& s) {
    return text(Msg::Quoted, {s});
}

// When the keyring cannot be asked at all: which part is missing and how to start it.
std::optional<std::string> keyringProblem() {
    switch (veldrin::keychain::availability()) {
        case veldrin::keychain::Availability::NoSessionBus:
            return text(Msg::NoSessionBus);
        case veldrin::keychain::Availability::NoSecretService:
            return text(Msg::NoSecretService);
        case veldrin::keychain::Availability::Available:
            break;
    }
    return std::nullopt;
}

// The source of a Veldrin volume mounted on the folder, from the kernel's mount table.
std::optional<std::string> veldrinVolumeOn(const std::string& folder) {
    auto top = veldrin::mounts::topMountAt(folder);
    if (!top || top->kernelType != "fuse.veldrinsftp") return std::nullopt;
    return top->from;
}

// A detached module has no terminal: without journald its log lines go to
// $XDG_STATE_HOME/veldrin/veldrin-sftp.log (default ~/.local/state/...), 1 MiB and one older file.
void logToStateFile() {
    veldrin::log::logToStateFile("veldrin-sftp.log");
}

// The program that shows the questions of a login on the display: the helper installed beside
// this executable, or the one VELDRIN_ASK_PROGRAM names (as SSH_ASKPASS does for ssh).
std::string dialogProgram() {
    if (const char* chosen = std::getenv("VELDRIN_ASK_PROGRAM"); chosen && *chosen) return chosen;
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return (self.parent_path() / "veldrin-helper").string();
}

// One line that tells the user what went wrong and what to do about it.
std::string failureMessage(err::Code code, const sftp::ResourceURL& url) {
    const std::string account =
        sftp::accountKey(url.connectionUser(), url.host.value_or(""), url.connectionPort());
    const std::string login = quoted("veldrin login " + url.absoluteString);
    const std::string trust = quoted("veldrin trust " + url.absoluteString);
    switch (code.value()) {
        case err::kEAUTH.value():
            if (auto problem = keyringProblem()) return *problem;
            if (sftp::lastLoginRefusedPassword())
                return text(Msg::PasswordRefused, {account, login});
            if (auto wanted = sftp::lastUnansweredLogin(); !wanted.empty()) {
                std::string what;
                for (const auto& w : wanted) what += (what.empty() ? "" : ", ") + w;
                return text(Msg::LoginNeedsAnswer, {account, what, login});
            }
            return text(Msg::NoCredentials, {account, login});
        case err::kENEEDAUTH.value(): {
            std::string offered = "?";
            std::optional<std::string> trusted;
            if (auto secret = sftp::Keychain::read(account); secret && secret->offeredHostKey) {
                offered = *secret->offeredHostKey;
                trusted = secret->hostKey;
            }
            if (trusted && *trusted != offered) {
                // A key was trusted and the server now offers another: loud, as ssh is.
                const std::string server = *url.host + ":" + std::to_string(url.connectionPort());
                return text(Msg::HostKeyChanged, {server, *trusted, offered, trust});
            }
            return text(Msg::HostKeyNotTrusted, {*url.host, offered, trust});
        }
        case err::kEHOSTUNREACH.value():
            return text(Msg::ServerUnreachable,
                        {*url.host + ":" + std::to_string(url.connectionPort())});
        case err::kENOENT.value():
            return text(Msg::FolderMissing, {quoted(url.path)});
        default:
            return text(Msg::MountingFailed, {err::describe(code), err::name(code)});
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
            const std::string withEnd = line + "\n";
            ssize_t ignored = ::write(*fd, withEnd.data(), withEnd.size());
            (void)ignored;
            ::close(*fd);
            *fd = -1;
        }
    }
    void ok(const std::string& mountPoint) { send(veldrin::report::mounted(mountPoint)); }
    int fail(err::Code code, const std::string& message) {
        if (toTerminal) std::cerr << "veldrin-sftp: " << message << "\n";
        send(veldrin::report::failed(code, message));
        return code.value();  // the exit status is the code
    }
    // Ends the process after a failure once the volume exists: its tasks may still be letting go
    // of the connection on their threads, which must not race the libraries' exit handlers.
    [[noreturn]] void failAndExit(err::Code code, const std::string& message) {
        fail(code, message);
        std::cout.flush();
        std::cerr.flush();
        std::_Exit(code.value());
    }
};

// Without -f: the parent waits for the child's outcome line and exits with its code, so the
// command returns once the volume is mounted. Forking happens before any thread exists.
int waitForChild(int readFd, pid_t child) {
    std::string line;
    char c;
    while (::read(readFd, &c, 1) == 1 && c != '\n') line += c;
    ::close(readFd);
    if (auto outcome = veldrin::report::parse(line)) {
        if (outcome->mountPoint) return 0;
        std::cerr << "veldrin-sftp: " << outcome->message << "\n";
        const int status = outcome->code.value();
        return status > 0 && status < 256 ? status : 1;
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    std::cerr << "veldrin-sftp: " << text(Msg::EndedWithoutMounting) << "\n";
    return 1;
}

int probe(const std::string& url) {
    sftp::SFTPExtension extension;
    auto resource = std::make_shared<fs::GenericURLResource>(url);
    int rc = 1;
    extension.fileSystem()->probeResource(
        resource, fs::Reply<fs::ProbeResult, fs::OptionalError>(
                      "probeResource", [&](fs::ProbeResult result, fs::OptionalError) {
                          if (result.kind == fs::ProbeResult::Kind::Usable) {
                              std::cout
                                  << text(Msg::ProbeUsable,
                                          {*result.name, result.containerID->uuid.uuidString()})
                                  << "\n"
                                  << text(Msg::ProbeNote) << "\n";
                              rc = 0;
                          } else {
                              std::cout << text(Msg::ProbeNotRecognised) << "\n"
                                        << text(Msg::ProbeNote) << "\n";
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
    CLI::App app{text(Msg::AppDescription), "veldrin-sftp"};
    app.footer(text(Msg::AppFooter));
    app.set_version_flag("--version", std::string("veldrin-sftp ") + VELDRIN_VERSION,
                         text(Msg::VersionOption));
    std::string probeURL, url, mountPoint;
    bool foreground = false, debug = false;
    std::vector<std::string> options;
    int reportFd = -1;
    app.add_option("--probe", probeURL, text(Msg::ProbeOption));
    app.add_option("url", url, "sftp://[user@]host[:port][/path]");
    app.add_option("mountpoint", mountPoint, text(Msg::MountPointOption));
    app.add_flag("-f,--foreground", foreground, text(Msg::ForegroundOption));
    app.add_flag("-d,--debug", debug, text(Msg::DebugOption));
    // One value per -o (repeatable): a vector option would otherwise also swallow the URL and
    // the mount point that follow it.
    app.add_option("-o", options, text(Msg::MountOptions))->allow_extra_args(false);
    app.add_option("--report-fd", reportFd, text(Msg::ReportFdOption));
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
        std::cerr << "veldrin-sftp: " << text(Msg::ArgumentsMissing) << "\n";
        return 2;
    }
    if (reportFd >= 0 && ::fcntl(reportFd, F_GETFD) < 0) {
        std::cerr << "veldrin-sftp: " << text(Msg::ReportFdNotOpen, {std::to_string(reportFd)})
                  << "\n";
        return 2;
    }
    auto parsed = sftp::ResourceURL::parse(url);
    Reporter reporter{-1, reportFd, true};
    if (!parsed || !parsed->host || !parsed->scheme ||
        !veldrin::paths::isSftpScheme(*parsed->scheme)) {
        return reporter.fail(err::kEINVAL, text(Msg::NotAnSftpURL, {url}));
    }
    // The volume's own options (request_timeout, max_entries, channels) go to the volume, the rest
    // to the kernel's mount.
    const auto split = sftp::splitMountOptions(options);
    if (std::string invalid; !sftp::connectionSettings(split.volume, &invalid)) {
        return reporter.fail(err::kEINVAL, text(Msg::InvalidOption, {invalid}));
    }
    char resolved[PATH_MAX];
    if (::realpath(mountPoint.c_str(), resolved) == nullptr) {
        return reporter.fail(err::kENOENT, text(Msg::MountPointMissing, {mountPoint}));
    }
    mountPoint = resolved;
    if (auto mounted = veldrinVolumeOn(mountPoint)) {
        return reporter.fail(err::kEBUSY,
                             text(Msg::AlreadyMounted, {mountPoint, *mounted, mountPoint}));
    }
    // Without the declaration beside the executable there is no keychain group, and the
    // credentials stored by veldrin are not found.
    if (std::error_code ec; !std::filesystem::exists(sftp::Keychain::entitlementsPath(), ec)) {
        return reporter.fail(
            err::kEAUTH, text(Msg::NoDeclaration, {sftp::Keychain::entitlementsPath().string()}));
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
        // A mount that succeeds prints nothing, as mount does, and a failure is the one line the
        // parent prints: the log lines of the connection go to the log file from here on (or to
        // the journal), unless -d asks to see them on the terminal.
        if (!debug) logToStateFile();
    }

    // A server that wants more than the keychain holds (a second factor, a passphrase) asks on
    // the terminal, as long as there is one and the user is at it (standard input is the
    // terminal: a program that runs us with its own input must never wait on a question);
    // otherwise, and once in the background, in the helper's dialog on the session's display.
    sftp::setProcessPrompter(
        std::make_shared<sftp::SessionPrompter>(::isatty(STDIN_FILENO) == 1, dialogProgram()));
    sftp::SFTPExtension extension;
    // The volume's record carries the state of its server for `veldrin status`: written when the
    // mount exists, and again whenever the server goes or comes back.
    struct Published {
        std::mutex mutex;
        std::optional<std::string> device;  // once mounted
        veldrin::mounts::LinkState state;
    };
    auto published = std::make_shared<Published>();
    published->state.since = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    extension.fileSystem()->setLinkListener(
        [published](sftp::Connection::Link link, std::chrono::system_clock::time_point since) {
            std::lock_guard lock(published->mutex);
            published->state.offline = link == sftp::Connection::Link::Offline;
            published->state.since =
                std::chrono::duration_cast<std::chrono::seconds>(since.time_since_epoch()).count();
            if (published->device) {
                veldrin::mounts::writeRecord(*published->device, ::getpid(), published->state);
            }
        });
    veldrin::fuse::FuseHost host(extension.fileSystem(),
                                 std::make_shared<fs::GenericURLResource>(url),
                                 fs::TaskOptions{split.volume});
    if (auto e = host.probeAndLoad()) {
        reporter.failAndExit(e->code(), failureMessage(e->code(), *parsed));
    }
    if (auto e = host.activate()) {
        reporter.failAndExit(e->code(), failureMessage(e->code(), *parsed));
    }
    // Before the mount exists, so that a signal can never leave a mount nobody serves.
    host.installSignalHandlers();
    veldrin::fuse::MountOptions mountOptions;
    mountOptions.options = split.mount;
    mountOptions.debug = debug;
    if (auto e = host.mount(mountPoint, mountOptions)) {
        host.deactivate();
        reporter.failAndExit(e->code(), text(Msg::CannotMount, {mountPoint, e->description()}));
    }
    // The record that tells the agent this volume is served by the module (and by which
    // process), written before the outcome is reported so that it is there when the caller looks.
    const std::string type = "fuse." + mountOptions.subtype;
    const auto device = veldrin::mounts::mountDevice(mountPoint, type);
    const pid_t self = ::getpid();
    bool recorded = false;
    if (device) {
        std::lock_guard lock(published->mutex);
        published->device = device;
        recorded = veldrin::mounts::writeRecord(*device, self, published->state);
    }
    if (!recorded) std::cerr << "veldrin-sftp: " << text(Msg::NotRecorded) << "\n";
    reporter.ok(mountPoint);
    if (!foreground) {
        veldrin::fuse::FuseHost::detachFromTerminal();
        if (debug) logToStateFile();
    }
    const err::Code rc = host.loop();
    if (device) veldrin::mounts::eraseRecord(*device, self);
    host.deactivate();
    return rc ? 1 : 0;
}
