#include "bootstrap/driver.h"

int main(int argc, char** argv) { BootstrapMain(argc, argv); }
