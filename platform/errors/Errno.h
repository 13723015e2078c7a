// The system's own error numbering. Every error code that crosses an IPC boundary or reaches the
// file-system host uses these numbers (the numbering the product was designed with), not Linux's.
// Numbers 1 to 34, except 11, are the same on both; the rest differ.
//
// One table (Errno.cpp) translates between the two: Linux errno values from system calls are
// translated into this numbering where they arise, and the FUSE host translates back for the
// kernel.
#pragma once

#include <iosfwd>
#include <string>

namespace veldrin::err {

// A code in the system's numbering. Linux errno stays a plain int (named linuxErrno), as libc
// gives it; the two do not convert into each other implicitly, so passing one where the other is
// meant does not compile. Conversions are explicit: fromLinux/toLinux between the numberings,
// fromWire/value() where a code crosses an IPC or process boundary as a bare number.
class Code {
  public:
    // No error (0), as in an unset field of a reply.
    constexpr Code() = default;
    constexpr explicit Code(int value) : value_(value) {}
    constexpr int value() const { return value_; }
    // Set: anything but 0.
    constexpr explicit operator bool() const { return value_ != 0; }
    friend constexpr bool operator==(Code, Code) = default;

  private:
    int value_ = 0;
};

// A number received in the system's numbering (a D-Bus reply's int32, the module's report line,
// an exit status): the value is taken as it stands.
constexpr Code fromWire(int value) {
    return Code{value};
}

// Prints the symbolic name (test output, logs).
std::ostream& operator<<(std::ostream& out, Code code);

inline constexpr Code kEPERM{1};
inline constexpr Code kENOENT{2};
inline constexpr Code kESRCH{3};
inline constexpr Code kEINTR{4};
inline constexpr Code kEIO{5};
inline constexpr Code kENXIO{6};
inline constexpr Code kE2BIG{7};
inline constexpr Code kENOEXEC{8};
inline constexpr Code kEBADF{9};
inline constexpr Code kECHILD{10};
inline constexpr Code kEDEADLK{11};
inline constexpr Code kENOMEM{12};
inline constexpr Code kEACCES{13};
inline constexpr Code kEFAULT{14};
inline constexpr Code kENOTBLK{15};
inline constexpr Code kEBUSY{16};
inline constexpr Code kEEXIST{17};
inline constexpr Code kEXDEV{18};
inline constexpr Code kENODEV{19};
inline constexpr Code kENOTDIR{20};
inline constexpr Code kEISDIR{21};
inline constexpr Code kEINVAL{22};
inline constexpr Code kENFILE{23};
inline constexpr Code kEMFILE{24};
inline constexpr Code kENOTTY{25};
inline constexpr Code kETXTBSY{26};
inline constexpr Code kEFBIG{27};
inline constexpr Code kENOSPC{28};
inline constexpr Code kESPIPE{29};
inline constexpr Code kEROFS{30};
inline constexpr Code kEMLINK{31};
inline constexpr Code kEPIPE{32};
inline constexpr Code kEDOM{33};
inline constexpr Code kERANGE{34};
inline constexpr Code kEAGAIN{35};
inline constexpr Code kEINPROGRESS{36};
inline constexpr Code kEALREADY{37};
inline constexpr Code kENOTSOCK{38};
inline constexpr Code kEMSGSIZE{40};
inline constexpr Code kENOPROTOOPT{42};
inline constexpr Code kENOTSUP{45};
inline constexpr Code kEAFNOSUPPORT{47};
inline constexpr Code kEADDRINUSE{48};
inline constexpr Code kEADDRNOTAVAIL{49};
inline constexpr Code kENETDOWN{50};
inline constexpr Code kENETUNREACH{51};
inline constexpr Code kENETRESET{52};
inline constexpr Code kECONNABORTED{53};
inline constexpr Code kECONNRESET{54};
inline constexpr Code kENOBUFS{55};
inline constexpr Code kEISCONN{56};
inline constexpr Code kENOTCONN{57};
inline constexpr Code kESHUTDOWN{58};
inline constexpr Code kETIMEDOUT{60};
inline constexpr Code kECONNREFUSED{61};
inline constexpr Code kELOOP{62};
inline constexpr Code kENAMETOOLONG{63};
inline constexpr Code kEHOSTDOWN{64};
inline constexpr Code kEHOSTUNREACH{65};
inline constexpr Code kENOTEMPTY{66};
inline constexpr Code kEUSERS{68};
inline constexpr Code kEDQUOT{69};
inline constexpr Code kESTALE{70};
inline constexpr Code kEREMOTE{71};
inline constexpr Code kENOLCK{77};
inline constexpr Code kENOSYS{78};
inline constexpr Code kEAUTH{80};
inline constexpr Code kENEEDAUTH{81};
inline constexpr Code kEOVERFLOW{84};
inline constexpr Code kECANCELED{89};
inline constexpr Code kEIDRM{90};
inline constexpr Code kENOMSG{91};
inline constexpr Code kEILSEQ{92};
inline constexpr Code kENOATTR{93};
inline constexpr Code kEBADMSG{94};
inline constexpr Code kEMULTIHOP{95};
inline constexpr Code kENODATA{96};
inline constexpr Code kENOLINK{97};
inline constexpr Code kENOSR{98};
inline constexpr Code kENOSTR{99};
inline constexpr Code kEPROTO{100};
inline constexpr Code kETIME{101};
inline constexpr Code kEOPNOTSUPP{102};
inline constexpr Code kENOTRECOVERABLE{104};
inline constexpr Code kEOWNERDEAD{105};

// Linux errno -> system code. Unknown values become EIO.
Code fromLinux(int linuxErrno);
// System code -> Linux errno for the kernel. EAUTH and ENEEDAUTH become EACCES, ENOATTR becomes
// ENODATA (what xattr callers on Linux expect); codes without a Linux peer become EIO.
int toLinux(Code code);
// The symbolic name of a system code ("ENOENT"), or "E<number>" for an unknown one.
std::string name(Code code);
// A short English description, as strerror would give it.
std::string describe(Code code);

}  // namespace veldrin::err
