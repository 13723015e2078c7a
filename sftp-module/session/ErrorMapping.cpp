#include "sftp-module/session/ErrorMapping.h"

#include <string>

#include "platform/errors/Errno.h"
#include "sftp-module/session/ModuleLog.h"
#include "sftp-module/session/PosixError.h"
#include "sftp-module/session/sftp/Attributes.h"
#include "sftp-module/session/sftp/Errors.h"

namespace veldrin::sftp {

namespace {

err::Code unexpected(const std::string& description) {
    moduleLog().error("unerwarteter Fehler: %{public}s", description);
    return err::kEIO;
}

}  // namespace

err::Code posix(const std::exception& error) {
    if (auto* p = dynamic_cast<const PosixError*>(&error)) return p->code();
    if (auto* s = dynamic_cast<const StatusError*>(&error)) {
        switch (s->code()) {
            case status::kNoSuchFile:
                return err::kENOENT;
            case status::kPermissionDenied:
                return err::kEACCES;
            case status::kNoConnection:
            case status::kConnectionLost:
                return err::kENOTCONN;
            case status::kOpUnsupported:
                return err::kENOTSUP;
            default:
                break;
        }
    } else if (dynamic_cast<const ConnectionClosed*>(&error)) {
        return err::kENOTCONN;
    } else if (dynamic_cast<const LimitError*>(&error)) {
        return err::kEFBIG;
    } else if (dynamic_cast<const TimeoutError*>(&error)) {
        return err::kETIMEDOUT;
    }
    return unexpected(error.what());
}

err::Code posix(std::exception_ptr error) {
    if (!error) return unexpected("unbekannter Fehler");
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return posix(e);
    } catch (...) {
        return unexpected("unbekannter Fehler");
    }
}

}  // namespace veldrin::sftp
