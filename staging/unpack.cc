#include "staging/unpack.h"

uint32_t nMinTempSize = 0;
int32_t gnTotalSize = 0;
int32_t gnTotalBytesWritten = 0;
int32_t gnLastBytesWritten = 0;
unsigned char bIsToskLib = 0;
unsigned char bUnpackLib = 0;

int __EnumFilesCallBack(const char*, unsigned int, int) { return 0; }
int __UnzipCallback(int) { return 0; }
void UnpackBIG2Temp(ArchDirectory*, bool) {}
int Unpack2Temp(bool) { return 0; }
int makeSymLink(const char*) { return 0; }
void MakeAllSymLinks() {}
void MX_ResetUnpack() {}
