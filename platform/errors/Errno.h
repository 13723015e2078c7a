// The system's own error numbering. Every error code that crosses an IPC boundary or reaches the
// file-system host uses these numbers (the numbering the product was designed with), not Linux's.
// Numbers 1 to 34, except 11, are the same on both; the rest differ.
//
// One table (Errno.cpp) translates between the two: Linux errno values from system calls are
// translated into this numbering where they arise, and the FUSE host translates back for the
// kernel.
#pragma once

#include <string>

namespace veldrin::err {

inline constexpr int kEPERM = 1;
inline constexpr int kENOENT = 2;
inline constexpr int kESRCH = 3;
inline constexpr int kEINTR = 4;
inline constexpr int kEIO = 5;
inline constexpr int kENXIO = 6;
inline constexpr int kE2BIG = 7;
inline constexpr int kENOEXEC = 8;
inline constexpr int kEBADF = 9;
inline constexpr int kECHILD = 10;
inline constexpr int kEDEADLK = 11;
inline constexpr int kENOMEM = 12;
inline constexpr int kEACCES = 13;
inline constexpr int kEFAULT = 14;
inline constexpr int kENOTBLK = 15;
inline constexpr int kEBUSY = 16;
inline constexpr int kEEXIST = 17;
inline constexpr int kEXDEV = 18;
inline constexpr int kENODEV = 19;
inline constexpr int kENOTDIR = 20;
inline constexpr int kEISDIR = 21;
inline constexpr int kEINVAL = 22;
inline constexpr int kENFILE = 23;
inline constexpr int kEMFILE = 24;
inline constexpr int kENOTTY = 25;
inline constexpr int kETXTBSY = 26;
inline constexpr int kEFBIG = 27;
inline constexpr int kENOSPC = 28;
inline constexpr int kESPIPE = 29;
inline constexpr int kEROFS = 30;
inline constexpr int kEMLINK = 31;
inline constexpr int kEPIPE = 32;
inline constexpr int kEDOM = 33;
inline constexpr int kERANGE = 34;
inline constexpr int kEAGAIN = 35;
inline constexpr int kEINPROGRESS = 36;
inline constexpr int kEALREADY = 37;
inline constexpr int kENOTSOCK = 38;
inline constexpr int kEMSGSIZE = 40;
inline constexpr int kENOPROTOOPT = 42;
inline constexpr int kENOTSUP = 45;
inline constexpr int kEAFNOSUPPORT = 47;
inline constexpr int kEADDRINUSE = 48;
inline constexpr int kEADDRNOTAVAIL = 49;
inline constexpr int kENETDOWN = 50;
inline constexpr int kENETUNREACH = 51;
inline constexpr int kENETRESET = 52;
inline constexpr int kECONNABORTED = 53;
inline constexpr int kECONNRESET = 54;
inline constexpr int kENOBUFS = 55;
inline constexpr int kEISCONN = 56;
inline constexpr int kENOTCONN = 57;
inline constexpr int kESHUTDOWN = 58;
inline constexpr int kETIMEDOUT = 60;
inline constexpr int kECONNREFUSED = 61;
inline constexpr int kELOOP = 62;
inline constexpr int kENAMETOOLONG = 63;
inline constexpr int kEHOSTDOWN = 64;
inline constexpr int kEHOSTUNREACH = 65;
inline constexpr int kENOTEMPTY = 66;
inline constexpr int kEUSERS = 68;
inline constexpr int kEDQUOT = 69;
inline constexpr int kESTALE = 70;
inline constexpr int kEREMOTE = 71;
inline constexpr int kENOLCK = 77;
inline constexpr int kENOSYS = 78;
inline constexpr int kEAUTH = 80;
inline constexpr int kENEEDAUTH = 81;
inline constexpr int kEOVERFLOW = 84;
inline constexpr int kECANCELED = 89;
inline constexpr int kEIDRM = 90;
inline constexpr int kENOMSG = 91;
inline constexpr int kEILSEQ = 92;
inline constexpr int kENOATTR = 93;
inline constexpr int kEBADMSG = 94;
inline constexpr int kEMULTIHOP = 95;
inline constexpr int kENODATA = 96;
inline constexpr int kENOLINK = 97;
inline constexpr int kENOSR = 98;
inline constexpr int kENOSTR = 99;
inline constexpr int kEPROTO = 100;
inline constexpr int kETIME = 101;
inline constexpr int kEOPNOTSUPP = 102;
inline constexpr int kENOTRECOVERABLE = 104;
inline constexpr int kEOWNERDEAD = 105;

// Linux errno -> system code. Unknown values become EIO.
int fromLinux(int linuxErrno);
// System code -> Linux errno for the kernel. EAUTH and ENEEDAUTH become EACCES, ENOATTR becomes
// ENODATA (what xattr callers on Linux expect); codes without a Linux peer become EIO.
int toLinux(int code);
// The symbolic name of a system code ("ENOENT"), or "E<number>" for an unknown one.
std::string name(int code);
// A short English description, as strerror would give it.
std::string describe(int code);

}  // namespace veldrin::err
