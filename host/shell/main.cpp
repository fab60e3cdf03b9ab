#include "shell/run.h"

int main() {
    corvane::run();
}
