#include "tools/mkset/mkset.h"

int main(int argc, char** argv) { return MksetMain(argc, argv); }
