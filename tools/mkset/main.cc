/*
 * Calls MxOpenStdDescriptors before anything else, then returns MksetMain's exit status.
 */
#include "tools/mkset/mkset.h"
#include "tools/std_descriptors.h"

int main(int argc, char** argv) {
  MxOpenStdDescriptors();
  return MksetMain(argc, argv);
}
