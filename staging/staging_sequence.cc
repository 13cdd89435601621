#include "staging/staging_sequence.h"

unsigned char bPatchFound = 0;

int InstallSetupFile(ArchDirectory*) { return 0; }
uint64_t StagingFreeKiB(uint64_t, uint64_t) { return 0; }
void SetStagingStatfsForTest(StagingStatfsFn) {}
