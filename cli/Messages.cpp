#include "cli/Messages.h"

#include <cctype>
#include <cstdlib>

#include "platform/i18n/Texts.h"

namespace veldrin::cli {
namespace {

// clang-format off
constexpr i18n::Text<Msg> kTexts[] = {
    {Msg::AppDescription, "Veldrin bindet SFTP-Server als Volumes ein.",
     "Veldrin mounts SFTP servers as volumes."},
    {Msg::UrlOption,
     "Adresse des Servers: sftp://[Benutzer@]Host[:Port][/Pfad] (oder Benutzer@Host:/Pfad)",
     "address of the server: sftp://[user@]host[:port][/path] (or user@host:/path)"},
    {Msg::LoginDescription,
     "Zugangsdaten für einen Server prüfen und im Schlüsselbund speichern, beim ersten Kontakt "
     "seinem Schlüssel vertrauen",
     "check the credentials for a server and store them in the keyring; at first contact, trust "
     "its key"},
    {Msg::PasswordStdinOption,
     "Passwort aus der Standardeingabe lesen (eine Zeile); ohne dies und ohne --key wird auf dem "
     "Terminal gefragt",
     "read the password from standard input (one line); without it and without --key it is "
     "asked for on the terminal"},
    {Msg::KeyOption, "privater OpenSSH-Schlüssel (Ed25519, ECDSA oder RSA) aus dieser Datei",
     "OpenSSH private key (Ed25519, ECDSA or RSA) from this file"},
    {Msg::PassphraseStdinOption, "Passphrase des Schlüssels aus der Standardeingabe lesen",
     "read the key's passphrase from standard input"},
    {Msg::TrustDescription,
     "dem Serverschlüssel vertrauen (den zuletzt angebotenen, sonst beim Server abgeholt)",
     "trust the server's host key (the one it last offered, else fetched from the server)"},
    {Msg::YesOption, "ohne Rückfrage vertrauen", "trust without asking"},
    {Msg::FingerprintOption, "diesen Fingerabdruck (SHA256:…) als vertrauenswürdig speichern",
     "store this fingerprint (SHA256:…) as trusted"},
    {Msg::ForgetDescription,
     "gespeicherte Zugangsdaten eines Servers löschen und ihn nicht mehr bei der Anmeldung "
     "einhängen",
     "delete the stored credentials of a server and stop mounting it at login"},
    {Msg::PasswordPrompt, "Passwort für „{}“: ", "Password for \u201c{}\u201d: "},
    {Msg::PassphrasePrompt, "Passphrase für „{}“: ", "Passphrase for \u201c{}\u201d: "},
    {Msg::InvalidURL, "„{}“ ist keine gültige Serveradresse (sftp://[Benutzer@]Host[:Port][/Pfad]).",
     "\u201c{}\u201d is not a valid server address (sftp://[user@]host[:port][/path])."},
    {Msg::NeedPasswordOrKey,
     "Bitte „--password-stdin“ oder „--key DATEI“ angeben. Auf einem Terminal wird nach dem "
     "Passwort gefragt.",
     "Please give \u201c--password-stdin\u201d or \u201c--key FILE\u201d. On a terminal the "
     "password is asked for."},
    {Msg::NoInput, "Keine Eingabe auf der Standardeingabe erhalten.",
     "Nothing was read from standard input."},
    {Msg::KeyFileUnreadable, "Die Schlüsseldatei „{}“ kann nicht gelesen werden.",
     "The key file \u201c{}\u201d cannot be read."},
    {Msg::KeyUnusable, "Der Schlüssel in „{}“ ist nicht verwendbar: {}",
     "The key in \u201c{}\u201d cannot be used: {}"},
    {Msg::KeyNotRecognised, "kein privater Schlüssel im OpenSSH-Format.",
     "not a private key in OpenSSH format."},
    {Msg::KeyUnsupportedType, "nur Ed25519-, ECDSA- und RSA-Schlüssel werden unterstützt.",
     "only Ed25519, ECDSA and RSA keys are supported."},
    {Msg::KeyUnsupportedCipher, "diese Verschlüsselung wird nicht unterstützt (nur aes128-ctr und aes256-ctr).",
     "this encryption is not supported (only aes128-ctr and aes256-ctr)."},
    {Msg::KeyTooManyKeys, "die Datei enthält mehr als einen Schlüssel.",
     "the file holds more than one key."},
    {Msg::KeyMalformed, "der Schlüssel ist beschädigt.", "the key is damaged."},
    {Msg::KeyWrongPassphrase, "die Passphrase ist falsch.", "the passphrase is wrong."},
    {Msg::KeyNeedsPassphrase, "er ist verschlüsselt; bitte „--passphrase-stdin“ angeben.",
     "it is encrypted; please give \u201c--passphrase-stdin\u201d."},
    {Msg::KeyringLocked, "Der Schlüsselbund ist gesperrt. Bitte entsperren und erneut versuchen.",
     "The keyring is locked. Please unlock it and try again."},
    {Msg::KeyringError, "Der Schlüsselbund ist nicht erreichbar.", "The keyring cannot be reached."},
    {Msg::Stored, "Zugangsdaten für „{}“ gespeichert.", "Credentials for \u201c{}\u201d stored."},
    {Msg::NoEntry, "Für „{}“ sind keine Zugangsdaten gespeichert.",
     "No credentials are stored for \u201c{}\u201d."},
    {Msg::NothingOffered,
     "Der Server „{}“ hat noch keinen Schlüssel angeboten; bitte zuerst einbinden.",
     "The server \u201c{}\u201d has not offered a key yet; please mount it first."},
    {Msg::Offered, "Der Server „{}“ bietet den Schlüssel {} an.",
     "The server \u201c{}\u201d offers the key {}."},
    {Msg::AlreadyTrusted, "Diesem Schlüssel wird bereits vertraut.", "This key is already trusted."},
    {Msg::CurrentlyTrusted, "Bisher vertraut: {}", "Trusted so far: {}"},
    {Msg::AskTrust, "Diesem Schlüssel vertrauen? [j/N] ", "Trust this key? [y/N] "},
    {Msg::Cancelled, "Abgebrochen; nichts wurde geändert.", "Cancelled; nothing was changed."},
    {Msg::Trusted, "Dem Schlüssel {} von „{}“ wird jetzt vertraut.",
     "The key {} of \u201c{}\u201d is now trusted."},
    {Msg::BadFingerprint,
     "„{}“ ist kein SHA256-Fingerabdruck („SHA256:“ und 43 Zeichen Base64).",
     "\u201c{}\u201d is not a SHA256 fingerprint (\u201cSHA256:\u201d and 43 base64 characters)."},
    {Msg::Forgotten, "Zugangsdaten für „{}“ gelöscht.", "Credentials for \u201c{}\u201d deleted."},
    {Msg::VersionOption, "die Version ausgeben und beenden", "print the version and exit"},
    {Msg::UnknownSubcommand, "unbekannter Unterbefehl „{}“ (siehe „veldrin --help“)",
     "unknown subcommand \u201c{}\u201d (see \u201cveldrin --help\u201d)"},
    {Msg::UrlFromScpForm, "veldrin: „{}“ wird als {} gelesen.",
     "veldrin: \u201c{}\u201d is read as {}."},
    {Msg::RelativeScpPath,
     "„{}“: ein Pfad relativ zum Home-Ordner lässt sich nicht angeben; bitte den ganzen Pfad "
     "schreiben (sftp://[Benutzer@]Host[:Port][/Pfad], ohne Pfad: der Home-Ordner).",
     "\u201c{}\u201d: a path relative to the home folder cannot be given; please write the whole "
     "path (sftp://[user@]host[:port][/path]; without a path: the home folder)."},
    {Msg::ScpFormPort,
     "„{}“: die Form Benutzer@Host:Pfad kennt keinen Port; mit Port bitte als URL schreiben: {}",
     "\u201c{}\u201d: the form user@host:path has no port; with a port, write it as a URL: {}"},
    {Msg::NoDeclaration,
     "Neben diesem Programm ({}) fehlt seine Deklaration {}; ohne sie findet es die Zugangsdaten "
     "von Veldrin nicht. Bitte das installierte „veldrin“ verwenden (scripts/install.sh).",
     "This program ({}) has no declaration {} beside it; without it, it cannot find Veldrin's "
     "credentials. Please use the installed \u201cveldrin\u201d (scripts/install.sh)."},
    {Msg::NoSessionBus,
     "Kein D-Bus-Sitzungsbus erreichbar (DBUS_SESSION_BUS_ADDRESS); in einer grafischen Sitzung "
     "gibt es ihn, sonst einen starten mit „dbus-run-session -- bash“.",
     "No D-Bus session bus can be reached (DBUS_SESSION_BUS_ADDRESS); a desktop session has one, "
     "otherwise start one with \u201cdbus-run-session -- bash\u201d."},
    {Msg::NoSecretService,
     "Auf dem Sitzungsbus läuft kein Secret Service (Schlüsselbund); starten mit "
     "„gnome-keyring-daemon --start --components=secrets“ (Paket gnome-keyring).",
     "No Secret Service (keyring) runs on the session bus; start one with "
     "\u201cgnome-keyring-daemon --start --components=secrets\u201d (package gnome-keyring)."},
    {Msg::KeyOldPemFormat,
     "ein RSA-Schlüssel im alten PEM-Format; „ssh-keygen -p -f {}“ wandelt ihn in das "
     "OpenSSH-Format um.",
     "an RSA key in the old PEM format; \u201cssh-keygen -p -f {}\u201d turns it into the "
     "OpenSSH format."},
    {Msg::ServerUnreachable, "Der Server {} ist nicht erreichbar: {}",
     "The server {} cannot be reached: {}"},
    {Msg::FirstContact,
     "Der Server {} ist noch nicht bekannt. Sein Schlüssel hat den Fingerabdruck\n  {}",
     "The server {} is not known yet. Its host key has the fingerprint\n  {}"},
    {Msg::HostKeyChanged,
     "WARNUNG: Der Serverschlüssel von {} hat sich GEÄNDERT!\n"
     "  vertraut:  {}\n  angeboten: {}\n"
     "Das kann ein Angriff sein (jemand gibt sich als der Server aus) oder der Server hat einen "
     "neuen Schlüssel. Erst beim Betreiber des Servers prüfen.",
     "WARNING: the host key of {} has CHANGED!\n"
     "  trusted: {}\n  offered: {}\n"
     "This may be an attack (someone posing as the server), or the server has a new key. Check "
     "with the server's administrator first."},
    {Msg::HostKeyChangedKept,
     "Der vertraute Schlüssel bleibt; einem neuen vertrauen erst nach Prüfung mit „veldrin trust {}“.",
     "The trusted key stays; trust a new one only after checking, with \u201cveldrin trust {}\u201d."},
    {Msg::NotTrustedYet,
     "Dem Serverschlüssel {} von {} wird nicht vertraut, also wurden die Zugangsdaten weder "
     "geprüft noch gespeichert. Den Schlüssel prüfen, ihm mit „veldrin trust {}“ vertrauen "
     "(oder hier mit --yes oder --fingerprint) und dann erneut anmelden.",
     "The host key {} of {} is not trusted, so the credentials were neither checked nor stored. "
     "Check the key, trust it with \u201cveldrin trust {}\u201d (or here with --yes or "
     "--fingerprint), then log in again."},
    {Msg::TrustedFromKnownHosts,
     "Der Serverschlüssel {} steht in ~/.ssh/known_hosts ({}) und gilt als geprüft.",
     "The host key {} is in ~/.ssh/known_hosts ({}) and counts as verified."},
    {Msg::Checked, "Zugangsdaten für „{}“ geprüft und gespeichert.",
     "Credentials for \u201c{}\u201d checked and stored."},
    {Msg::LoginRefused,
     "Für „{}“ hat der Server {} abgelehnt; nichts wurde gespeichert.",
     "For \u201c{}\u201d the server refused {}; nothing was stored."},
    {Msg::RefusedPassword, "das Passwort", "the password"},
    {Msg::RefusedKey, "den Schlüssel", "the key"},
    {Msg::LoginWantsMore,
     "Hinweis: Der Server verlangt bei jeder Anmeldung zusätzlich: {}; das Einhängen fragt "
     "danach im Terminal oder im Dialog.",
     "Note: the server also wants at each login: {}; a mount asks for it on the terminal or in "
     "the dialog."},
    {Msg::NoCheckOption,
     "ohne den Server zu kontaktieren speichern (das erste Einhängen prüft die Zugangsdaten)",
     "store without contacting the server (the first mount checks the credentials)"},
    {Msg::NotTrustedYetNote,
     "Hinweis: Dem Serverschlüssel von {} wird noch nicht vertraut. Steht er in "
     "~/.ssh/known_hosts, wird er beim ersten Einhängen übernommen; sonst nach Prüfung mit "
     "„veldrin trust {}“ vertrauen.",
     "Note: the host key of {} is not trusted yet. If ~/.ssh/known_hosts holds it, the first "
     "mount takes it from there; otherwise trust it after checking, with \u201cveldrin trust "
     "{}\u201d."},
    {Msg::FingerprintMismatch, "Der Server bietet {} an, nicht {}; nichts wurde vertraut.",
     "The server offers {}, not {}; nothing was trusted."},
    {Msg::FetchingKey, "Verbinde mit {}, um den Serverschlüssel abzuholen …",
     "Connecting to {} to fetch its host key\u2026"},
    {Msg::KeyTrustedAlready, "Der Serverschlüssel {} ist bereits vertraut.",
     "The host key {} is already trusted."},
    // The commands that go through the agent, and the module switch.
    {Msg::MountDescription, "einen Server als Volume einhängen und den Einhängepunkt ausgeben",
     "mount a server as a volume and print the mount point"},
    {Msg::UnmountDescription, "ein Volume von Veldrin aushängen",
     "unmount a Veldrin volume"},
    {Msg::BlockersDescription, "die Programme nennen, die ein Volume belegen",
     "name the programs that keep a volume busy"},
    {Msg::VersionDescription, "die Version des Helfers ausgeben",
     "print the helper's version"},
    {Msg::ModuleDescription, "das Dateisystemmodul ein- oder ausschalten",
     "switch the file-system module on or off"},
    {Msg::MountPointOption, "Einhängepunkt des Volumes", "mount point of the volume"},
    {Msg::StateOption, "„on“ oder „off“", "\u201con\u201d or \u201coff\u201d"},
    {Msg::ModuleMissing, "Das Dateisystemmodul ist nicht installiert.",
     "The file-system module is not installed."},
    {Msg::ModuleOff,
     "Das Dateisystemmodul ist ausgeschaltet oder FUSE ist nicht verfügbar (einschalten mit „veldrin module on“).",
     "The file-system module is switched off or FUSE is not available (switch it on with \u201cveldrin module on\u201d)."},
    {Msg::MountFailed, "„{}“ konnte nicht eingehängt werden: {} ({})",
     "Could not mount \u201c{}\u201d: {} ({})"},
    {Msg::NotAVolume, "„{}“ ist nicht der Einhängepunkt eines Volumes von Veldrin.",
     "\u201c{}\u201d is not the mount point of a Veldrin volume."},
    {Msg::UnmountFailed, "„{}“ konnte nicht ausgehängt werden: {}",
     "Could not unmount \u201c{}\u201d: {}"},
    {Msg::AgentUnreachable, "Der Veldrin-Helfer ist nicht erreichbar: {}",
     "The Veldrin helper cannot be reached: {}"},
    {Msg::AgentRefused,
     "Der Veldrin-Helfer hat die Anfrage abgelehnt: er bedient nur die Programme seiner "
     "Installation, nicht {} ({}).",
     "The Veldrin helper refused the request: it serves only the programs of its installation, "
     "not {} ({})."},
    {Msg::NotInstalled,
     "Der Veldrin-Helfer ist nicht installiert (keine Aktivierungsdatei für den Sitzungsbus); "
     "bitte mit scripts/install.sh installieren.",
     "The Veldrin helper is not installed (no activation file for the session bus); please "
     "install with scripts/install.sh."},
    {Msg::Busy, "„{}“ konnte nicht ausgehängt werden: „{}“ (PID {}) hat dort noch etwas offen.",
     "Could not unmount \u201c{}\u201d: \u201c{}\u201d (PID {}) still has something open there."},
    {Msg::ModuleSwitchedOn, "Das Dateisystemmodul ist eingeschaltet.",
     "The file-system module is switched on."},
    {Msg::ModuleSwitchedOff, "Das Dateisystemmodul ist ausgeschaltet.",
     "The file-system module is switched off."},
    {Msg::ModuleSwitchFailed, "Die Einstellung konnte nicht gespeichert werden: {}",
     "The setting could not be stored: {}"},
    {Msg::TerminalDescription,
     "die eigene Login-Shell über den Veldrin-Helfer in diesem Terminal öffnen",
     "open your login shell through the Veldrin helper in this terminal"},
    {Msg::DirectoryOption, "Ordner, in dem die Shell startet (sonst der aktuelle)",
     "folder the shell starts in (else the current one)"},
    {Msg::TerminalFailed, "Das Terminal konnte nicht geöffnet werden: {}",
     "The terminal could not be opened: {}"},
    {Msg::TerminalNoFolder, "„{}“ ist kein Ordner; die Shell startet im Home-Ordner.",
     "\u201c{}\u201d is not a folder; the shell starts in the home folder."},
    {Msg::TerminalStatusUnknown,
     "Die Shell hat ihr Terminal geschlossen; wie sie endete, ist nicht bekannt.",
     "The shell closed its terminal; how it ended is not known."},
    {Msg::UnmountTargetOption, "Einhängepunkt, URL oder Servername des Volumes",
     "mount point, URL or server name of the volume"},
    {Msg::NotMounted, "Kein Volume von Veldrin ist von „{}“ eingehängt.",
     "No Veldrin volume is mounted from \u201c{}\u201d."},
    {Msg::SeveralVolumes,
     "Mehrere Volumes von Veldrin sind von „{}“ eingehängt; bitte einen Einhängepunkt "
     "nennen: {}",
     "Several Veldrin volumes are mounted from \u201c{}\u201d; name one mount point: {}"},
    {Msg::SeeHelp, "Mehr mit „{} --help“.", "See \u201c{} --help\u201d for more."},
    {Msg::Subcommands, "Unterbefehle:", "Subcommands:"},
    {Msg::StatusDescription, "die eingehängten Volumes mit ihrem Zustand auflisten",
     "list the mounted volumes and the state of their servers"},
    {Msg::NoVolumes, "Kein Volume von Veldrin ist eingehängt.", "No Veldrin volume is mounted."},
    {Msg::StateConnected, "verbunden", "connected"},
    {Msg::StateOffline, "Server nicht erreichbar seit {}", "server unreachable since {}"},
    {Msg::StateUnknown, "Zustand unbekannt", "state unknown"},
    {Msg::WindowDescription, "das Statusfenster des Veldrin-Helfers öffnen",
     "open the Veldrin helper's status window"},
    {Msg::WindowFailed, "Das Statusfenster konnte nicht geöffnet werden: {}",
     "The status window could not be opened: {}"},
    {Msg::RememberOption, "das Volume auch bei jeder Anmeldung einhängen",
     "also mount the volume at every login"},
    {Msg::UnmountForgetOption, "das Volume auch nicht mehr bei der Anmeldung einhängen",
     "also stop mounting the volume at login"},
    {Msg::ListFailed, "Die Liste der Volumes für die Anmeldung ({}) konnte nicht geschrieben werden: {}",
     "The list of volumes for login ({}) could not be written: {}"},
    {Msg::NoLongerRemembered, "„{}“ wird bei der Anmeldung nicht mehr eingehängt.",
     "\u201c{}\u201d is no longer mounted at login."},
};
// clang-format on

}  // namespace

std::string Messages::operator()(Msg msg, std::initializer_list<std::string_view> args) const {
    return i18n::translate(kTexts, msg, language_, args);
}

bool Messages::isYes(std::string_view answer) {
    while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.front()))) {
        answer.remove_prefix(1);
    }
    if (answer.empty()) return false;
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(answer.front())));
    return c == 'y' || c == 'j';
}

}  // namespace veldrin::cli
