// The bootstrap context: process-wide state that the driver, the progress window, the staging
// sequence and the patch handling share. Each buffer is written in one place and read in others.
#pragma once

#define MX_PATH_BUF 1024  // size of every path buffer of the bootstrap

extern const char* gpProgramName;        // the program name exactly as in argv[0]
extern char gszProgramPath[MX_PATH_BUF]; // absolute path of the running program file
extern char gszProgramDir[MX_PATH_BUF];  // gszProgramPath up to its last '/' ("" for a file in /)
extern char gszTempDir[MX_PATH_BUF];     // the staging directory
extern char gszSetupBinary[MX_PATH_BUF]; // the staged setup program to run
extern char gszExtractDir[MX_PATH_BUF];  // directory argument of -extract ("" when none)
extern char gszPatchPath[MX_PATH_BUF];   // the text after -patch:
extern char gszRuntimeLib[MX_PATH_BUF];  // member name of the product's runtime library
extern unsigned char m_bUseX;            // 1: the X display and the progress window are used
extern unsigned char bExtractBIG;        // 1: -extract was given
extern long nSetupSize;                  // container offset from the marker; 0 for loose files
extern int gnCallerDirFd;                // the caller's current directory (relative names are
                                         // taken from there), or -1 to take them from where we are
extern int gnProgramFd;                  // the file this process runs, opened at start through
                                         // /proc (read and relaunched through it), or -1 without

// Puts every variable above back to its start value, and forgets the users trusted with the run
// (tests call it between cases).
void MX_ResetContext();
