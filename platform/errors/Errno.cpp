#include "platform/errors/Errno.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <ostream>

namespace veldrin::err {
namespace {

struct Row {
    Code code;       // the system's numbering
    int linuxErrno;  // the Linux value
    const char* name;
};

// The one translation table. Where several system codes meet one Linux value (ENOTSUP and
// EOPNOTSUPP, ENOATTR and ENODATA), the first row wins for the Linux -> system direction.
constexpr std::array kTable{
    Row{kEPERM, EPERM, "EPERM"},
    Row{kENOENT, ENOENT, "ENOENT"},
    Row{kESRCH, ESRCH, "ESRCH"},
    Row{kEINTR, EINTR, "EINTR"},
    Row{kEIO, EIO, "EIO"},
    Row{kENXIO, ENXIO, "ENXIO"},
    Row{kE2BIG, E2BIG, "E2BIG"},
    Row{kENOEXEC, ENOEXEC, "ENOEXEC"},
    Row{kEBADF, EBADF, "EBADF"},
    Row{kECHILD, ECHILD, "ECHILD"},
    Row{kEDEADLK, EDEADLK, "EDEADLK"},
    Row{kENOMEM, ENOMEM, "ENOMEM"},
    Row{kEACCES, EACCES, "EACCES"},
    Row{kEFAULT, EFAULT, "EFAULT"},
    Row{kENOTBLK, ENOTBLK, "ENOTBLK"},
    Row{kEBUSY, EBUSY, "EBUSY"},
    Row{kEEXIST, EEXIST, "EEXIST"},
    Row{kEXDEV, EXDEV, "EXDEV"},
    Row{kENODEV, ENODEV, "ENODEV"},
    Row{kENOTDIR, ENOTDIR, "ENOTDIR"},
    Row{kEISDIR, EISDIR, "EISDIR"},
    Row{kEINVAL, EINVAL, "EINVAL"},
    Row{kENFILE, ENFILE, "ENFILE"},
    Row{kEMFILE, EMFILE, "EMFILE"},
    Row{kENOTTY, ENOTTY, "ENOTTY"},
    Row{kETXTBSY, ETXTBSY, "ETXTBSY"},
    Row{kEFBIG, EFBIG, "EFBIG"},
    Row{kENOSPC, ENOSPC, "ENOSPC"},
    Row{kESPIPE, ESPIPE, "ESPIPE"},
    Row{kEROFS, EROFS, "EROFS"},
    Row{kEMLINK, EMLINK, "EMLINK"},
    Row{kEPIPE, EPIPE, "EPIPE"},
    Row{kEDOM, EDOM, "EDOM"},
    Row{kERANGE, ERANGE, "ERANGE"},
    Row{kEAGAIN, EAGAIN, "EAGAIN"},
    Row{kEINPROGRESS, EINPROGRESS, "EINPROGRESS"},
    Row{kEALREADY, EALREADY, "EALREADY"},
    Row{kENOTSOCK, ENOTSOCK, "ENOTSOCK"},
    Row{kEMSGSIZE, EMSGSIZE, "EMSGSIZE"},
    Row{kENOPROTOOPT, ENOPROTOOPT, "ENOPROTOOPT"},
    Row{kENOTSUP, ENOTSUP, "ENOTSUP"},
    Row{kEAFNOSUPPORT, EAFNOSUPPORT, "EAFNOSUPPORT"},
    Row{kEADDRINUSE, EADDRINUSE, "EADDRINUSE"},
    Row{kEADDRNOTAVAIL, EADDRNOTAVAIL, "EADDRNOTAVAIL"},
    Row{kENETDOWN, ENETDOWN, "ENETDOWN"},
    Row{kENETUNREACH, ENETUNREACH, "ENETUNREACH"},
    Row{kENETRESET, ENETRESET, "ENETRESET"},
    Row{kECONNABORTED, ECONNABORTED, "ECONNABORTED"},
    Row{kECONNRESET, ECONNRESET, "ECONNRESET"},
    Row{kENOBUFS, ENOBUFS, "ENOBUFS"},
    Row{kEISCONN, EISCONN, "EISCONN"},
    Row{kENOTCONN, ENOTCONN, "ENOTCONN"},
    Row{kESHUTDOWN, ESHUTDOWN, "ESHUTDOWN"},
    Row{kETIMEDOUT, ETIMEDOUT, "ETIMEDOUT"},
    Row{kECONNREFUSED, ECONNREFUSED, "ECONNREFUSED"},
    Row{kELOOP, ELOOP, "ELOOP"},
    Row{kENAMETOOLONG, ENAMETOOLONG, "ENAMETOOLONG"},
    Row{kEHOSTDOWN, EHOSTDOWN, "EHOSTDOWN"},
    Row{kEHOSTUNREACH, EHOSTUNREACH, "EHOSTUNREACH"},
    Row{kENOTEMPTY, ENOTEMPTY, "ENOTEMPTY"},
    Row{kEUSERS, EUSERS, "EUSERS"},
    Row{kEDQUOT, EDQUOT, "EDQUOT"},
    Row{kESTALE, ESTALE, "ESTALE"},
    Row{kEREMOTE, EREMOTE, "EREMOTE"},
    Row{kENOLCK, ENOLCK, "ENOLCK"},
    Row{kENOSYS, ENOSYS, "ENOSYS"},
    Row{kEAUTH, EACCES, "EAUTH"},
    Row{kENEEDAUTH, EACCES, "ENEEDAUTH"},
    Row{kEOVERFLOW, EOVERFLOW, "EOVERFLOW"},
    Row{kECANCELED, ECANCELED, "ECANCELED"},
    Row{kEIDRM, EIDRM, "EIDRM"},
    Row{kENOMSG, ENOMSG, "ENOMSG"},
    Row{kEILSEQ, EILSEQ, "EILSEQ"},
    Row{kENOATTR, ENODATA, "ENOATTR"},
    Row{kEBADMSG, EBADMSG, "EBADMSG"},
    Row{kEMULTIHOP, EMULTIHOP, "EMULTIHOP"},
    Row{kENODATA, ENODATA, "ENODATA"},
    Row{kENOLINK, ENOLINK, "ENOLINK"},
    Row{kENOSR, ENOSR, "ENOSR"},
    Row{kENOSTR, ENOSTR, "ENOSTR"},
    Row{kEPROTO, EPROTO, "EPROTO"},
    Row{kETIME, ETIME, "ETIME"},
    Row{kEOPNOTSUPP, EOPNOTSUPP, "EOPNOTSUPP"},
    Row{kENOTRECOVERABLE, ENOTRECOVERABLE, "ENOTRECOVERABLE"},
    Row{kEOWNERDEAD, EOWNERDEAD, "EOWNERDEAD"},
};

const Row* byCode(Code code) {
    for (const auto& r : kTable) {
        if (r.code == code) return &r;
    }
    return nullptr;
}

}  // namespace

Code fromLinux(int linuxErrno) {
    if (linuxErrno == 0) return Code{};
    for (const auto& r : kTable) {
        if (r.linuxErrno == linuxErrno) return r.code;
    }
    return kEIO;
}

int toLinux(Code code) {
    if (code == Code{}) return 0;
    const Row* r = byCode(code);
    return r != nullptr ? r->linuxErrno : EIO;
}

std::string name(Code code) {
    const Row* r = byCode(code);
    return r != nullptr ? r->name : "E" + std::to_string(code.value());
}

std::string describe(Code code) {
    if (code == kEAUTH) return "Authentication error";
    if (code == kENEEDAUTH) return "Need authenticator";
    if (code == kENOATTR) return "Attribute not found";
    const Row* r = byCode(code);
    if (r == nullptr) return "Unknown error " + std::to_string(code.value());
    return std::strerror(r->linuxErrno);
}

std::ostream& operator<<(std::ostream& out, Code code) {
    return out << name(code);
}

}  // namespace veldrin::err
