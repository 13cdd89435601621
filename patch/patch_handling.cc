#include "patch/patch_handling.h"

unsigned char HandlePatch(ArchDirectory* dir, unsigned char* bPatchFound, bool bCountOnly) {
  (void)dir;
  (void)bCountOnly;
  *bPatchFound = 0;
  return 1;
}

unsigned char CopyFile(const char*, const char*, const char*, bool) { return 0; }
unsigned char CopyFilesWithWildcard(const char*, const char*, const char*, bool) { return 0; }
int CheckForSlash(const char*) { return 0; }
