/*
 * Program entry: calls MxOpenStdDescriptors before BootstrapMain gets the arguments.
 */
#include "bootstrap/driver.h"
#include "tools/std_descriptors.h"

// If BootstrapMain returns, the exit status is 0.
int main(int argc, char** argv) {
  MxOpenStdDescriptors();
  BootstrapMain(argc, argv);
}
