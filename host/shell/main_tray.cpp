/*
 * Enters the tray program, which is given no command-line arguments.
 */
#include "shell/tray_program.h"

int main() {
    corvane::run_tray_program();
}
