/*
 * Does nothing but pass the command line on to run.
 */
#include "shell/run.h"

int main(int argc, char* argv[]) {
    corvane::run(argc, argv);
}
