// The user-facing texts of the veldrin command: German for German locales, English for English
// and C/POSIX ones (platform/i18n).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/i18n/Language.h"

namespace veldrin::cli {

enum class Msg {
    AppDescription,
    UrlOption,
    LoginDescription,
    PasswordStdinOption,
    KeyOption,
    PassphraseStdinOption,
    TrustDescription,
    YesOption,
    FingerprintOption,
    ForgetDescription,
    PasswordPrompt,
    PassphrasePrompt,
    InvalidURL,
    NeedPasswordOrKey,
    NoInput,
    KeyFileUnreadable,
    KeyUnusable,
    KeyNotRecognised,
    KeyUnsupportedType,
    KeyUnsupportedCipher,
    KeyTooManyKeys,
    KeyMalformed,
    KeyWrongPassphrase,
    KeyNeedsPassphrase,
    KeyringLocked,
    KeyringError,
    Stored,
    NoEntry,
    NothingOffered,
    Offered,
    AlreadyTrusted,
    CurrentlyTrusted,
    AskTrust,
    Cancelled,
    Trusted,
    BadFingerprint,
    Forgotten,
    VersionOption,
    UnknownSubcommand,
    UrlFromScpForm,
    RelativeScpPath,
    ScpFormPort,
    NoDeclaration,
    NoSessionBus,
    NoSecretService,
    KeyOldPemFormat,
    ServerUnreachable,
    FirstContact,
    HostKeyChanged,
    HostKeyChangedKept,
    NotTrustedYet,
    NotTrustedYetNote,
    TrustedFromKnownHosts,
    Checked,
    LoginRefused,
    RefusedPassword,
    RefusedKey,
    LoginWantsMore,
    NoCheckOption,
    FingerprintMismatch,
    FetchingKey,
    KeyTrustedAlready,
    MountDescription,
    UnmountDescription,
    BlockersDescription,
    VersionDescription,
    ModuleDescription,
    MountPointOption,
    StateOption,
    ModuleMissing,
    ModuleOff,
    MountFailed,
    NotAVolume,
    UnmountFailed,
    AgentUnreachable,
    AgentRefused,
    NotInstalled,
    Busy,
    ModuleSwitchedOn,
    ModuleSwitchedOff,
    ModuleSwitchFailed,
    TerminalDescription,
    DirectoryOption,
    TerminalFailed,
    TerminalNoFolder,
    TerminalStatusUnknown,
    UnmountTargetOption,
    NotMounted,
    SeveralVolumes,
    SeeHelp,
    Subcommands,
    WindowDescription,
    WindowFailed,
    StatusDescription,
    NoVolumes,
    StateConnected,
    StateOffline,
    StateUnknown,
    RememberOption,
    UnmountForgetOption,
    ListFailed,
    NoLongerRemembered,
};

using Language = i18n::Language;
using i18n::languageFromEnvironment;

// The only state is the language, and the texts are looked up per call. main builds one object
// from the environment and puts it into the Context that the commands share, so help, prompts and
// errors of one run come in the same language.
class Messages {
  public:
    // Explicit, so that a bare Language is not turned into a Messages object unnoticed.
    explicit Messages(Language language) : language_(language) {}
    Language language() const { return language_; }
    // The text with each "{}" replaced by the next argument.
    std::string operator()(Msg msg, std::initializer_list<std::string_view> args = {}) const;
    // "Yes" in an answer to a question: y or j (either case, also "yes", "ja").
    static bool isYes(std::string_view answer);

  private:
    // Set by the constructor and changed by no member function, so one object answers in one
    // language for as long as it is used.
    Language language_;
};

}  // namespace veldrin::cli
