/*
 * Hands the command line to RunService, whose result becomes the exit status.
 */
#include "service/start.h"

int main(int argc, char** argv) { return robotsync::RunService(argc, argv); }
