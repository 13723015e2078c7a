/*
 * Builds the German texts of SFTP errors: a status code and the server's own words become the
 * what() of a StatusError, which describeError() later reads back for log lines.
 */
#include "sftp-module/session/sftp/Errors.h"

namespace veldrin::sftp {
namespace {

// Codes above 8 share the default text; describe() prints the number beside it, so they stay
// distinguishable.
const char* statusName(uint32_t code) {
    switch (code) {
        case 0:
            return "OK";
        case 1:
            return "Dateiende";
        case 2:
            return "Datei nicht gefunden";
        case 3:
            return "Zugriff verweigert";
        case 4:
            return "Fehlschlag";
        case 5:
            return "ungueltige Nachricht";
        case 6:
            return "keine Verbindung";
        case 7:
            return "Verbindung verloren";
        case 8:
            return "nicht unterstuetzt";
        default:
            return "unbekannter Status";
    }
}

// Code 2 with "No such file" gives "SFTP-Status 2 (Datei nicht gefunden): No such file"; an empty
// message drops the colon too.
std::string describe(uint32_t code, const std::string& serverMessage) {
    std::string text = "SFTP-Status " + std::to_string(code) + " (" + statusName(code) + ")";
    if (!serverMessage.empty()) text += ": " + serverMessage;
    return text;
}

}  // namespace

// The base is initialised before the members, so describe() reads serverMessage before it is moved
// from.
StatusError::StatusError(uint32_t code, std::string serverMessage)
    : std::runtime_error(describe(code, serverMessage)),
      code_(code),
      serverMessage_(std::move(serverMessage)) {}

// `error` must not be null, as std::rethrow_exception requires.
std::string describeError(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // Copied into the returned string, so the text outlives the exception object.
        return e.what();
    } catch (...) {
        return "unbekannter Fehler";
    }
}

}  // namespace veldrin::sftp
